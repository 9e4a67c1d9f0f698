// What updates serves, as app/ registers it.

#include "updates/feature.hpp"

#include "lib/threads.hpp"
#include "updates/channel.hpp"
#include "updates/direct.hpp"
#include "updates/prefetch.hpp"

namespace hl::updates {
namespace {

Answer json_bool(bool value) { return std::string(value ? "true" : "false"); }

Answer body_get_early_access_updates(const CommandContext&) { return json_bool(get_early_access_updates()); }
Answer body_set_early_access_updates(const CommandContext& c) {
  return json_bool(set_early_access_updates(c.state, c.args.boolean(0)));
}
Answer body_check_for_updates(const CommandContext&) { return check_for_updates(); }
Answer body_update_prefetch(const CommandContext&) {
  auto fetched = fetch_update_with_progress();
  if (!fetched) return std::unexpected(fetched.error());
  return fetched->json;
}
Answer body_update_install_now(const CommandContext&) { return update_install_now(); }
Answer body_download_and_install_update(const CommandContext&) { return download_and_install_update(); }
Answer body_release_notes(const CommandContext&) { return release_notes(); }

}  // namespace

// The arguments of its commands, by their keys.
constexpr ArgSpec kOn[] = {{"on", ArgType::boolean}};

PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"get_early_access_updates", sync, {}, kNoState, as_task, prompt, body_get_early_access_updates},
      {"set_early_access_updates", sync, kOn, kState, as_task, prompt, body_set_early_access_updates},
      {"check_for_updates", async, {}, kNoState, on_pool, slow, body_check_for_updates},
      {"update_prefetch", async, {}, kNoState, on_pool, unlimited, body_update_prefetch},
      {"update_install_now", async, {}, kNoState, on_pool, unlimited, body_update_install_now},
      {"download_and_install_update", async, {}, kNoState, on_pool, unlimited, body_download_and_install_update},
      {"release_notes", async, {}, kNoState, on_pool, slow, body_release_notes},
  };
}

void spawn_update_task() {
  spawn_detached("update task", [] { background_update_task(); });
}

void install_on_quit() { install_downloaded_update(); }

void set_installer_started_exit(std::function<void()> exit) { INSTALLER_STARTED_EXIT.set(std::move(exit)); }

}  // namespace hl::updates
