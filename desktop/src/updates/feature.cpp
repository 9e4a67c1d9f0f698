// What updates serves, as app/ registers it.

#include "updates/feature.hpp"

#include "lib/threads.hpp"
#include "updates/channel.hpp"
#include "updates/direct.hpp"
#include "updates/prefetch.hpp"

namespace hl::updates {
namespace {

// The page reads an answer as JSON text, so the boolean goes back as the bare word true or false.
Answer json_bool(bool value) { return std::string(value ? "true" : "false"); }

Answer body_get_early_access_updates(const CommandContext&) { return json_bool(get_early_access_updates()); }
Answer body_set_early_access_updates(UpdatesFeature& updates, const CommandContext& c) {
  // Index 0 is "on", the single entry of kOn, so the index and that table must change together.
  return json_bool(set_early_access_updates(updates, c.state, c.args.boolean(0)));
}
Answer body_check_for_updates(UpdatesFeature& updates, const CommandContext&) { return check_for_updates(updates); }
Answer body_update_prefetch(UpdatesFeature& updates, const CommandContext&) {
  // The page gets only the JSON text. The ready flag is dropped here; background_update_task is
  // the caller that acts on it.
  auto fetched = fetch_update_with_progress(updates);
  if (!fetched) return std::unexpected(fetched.error());
  return fetched->json;
}
Answer body_update_install_now(UpdatesFeature& updates, const CommandContext&) { return update_install_now(updates); }
Answer body_download_and_install_update(UpdatesFeature& updates, const CommandContext&) {
  return download_and_install_update(updates);
}
Answer body_release_notes(const CommandContext&) { return release_notes(); }

}  // namespace

// The arguments of its commands, by their keys.
constexpr ArgSpec kOn[] = {{"on", ArgType::boolean}};

// The prefetch runs on the pool without a time limit because it blocks its thread for the whole
// download, and before that on UPDATE_RUN_LOCK while another prefetch is running.
PageCommands commands(UpdatesFeature& updates) {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // The body of a command that reads or changes what the feature keeps.
  const auto over = [&updates](Answer (*body)(UpdatesFeature&, const CommandContext&)) -> Body {
    // Holds the feature by reference, so updates must outlive the returned table. The function
    // pointer is captured by value because the parameter it comes from ends with this call.
    return [&updates, body](const CommandContext& call) { return body(updates, call); };
  };
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"get_early_access_updates", sync, {}, kNoState, as_task, prompt, body_get_early_access_updates},
      {"set_early_access_updates", sync, kOn, kState, as_task, prompt, over(body_set_early_access_updates)},
      {"check_for_updates", async, {}, kNoState, on_pool, slow, over(body_check_for_updates)},
      {"update_prefetch", async, {}, kNoState, on_pool, unlimited, over(body_update_prefetch)},
      {"update_install_now", async, {}, kNoState, on_pool, unlimited, over(body_update_install_now)},
      {"download_and_install_update", async, {}, kNoState, on_pool, unlimited,
       over(body_download_and_install_update)},
      {"release_notes", async, {}, kNoState, on_pool, slow, body_release_notes},
  };
}

void spawn_update_task(UpdatesFeature& updates) {
  // The detached thread keeps a reference, so updates must live as long as the task, which may
  // sleep for kStartupUpdateDelay and then download.
  spawn_detached("update task", [&updates] { background_update_task(updates); });
}

// Runs on the caller's thread, so the quit waits here until the install returns or ends the
// process.
void install_on_quit(UpdatesFeature& updates) { install_downloaded_update(updates); }

void set_installer_started_exit(UpdatesFeature& updates, std::function<void()> exit) {
  updates.INSTALLER_STARTED_EXIT.set(std::move(exit));
}

}  // namespace hl::updates
