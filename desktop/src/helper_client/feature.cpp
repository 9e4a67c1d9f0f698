#include "helper_client/feature.hpp"

#include <atomic>
#include <mutex>

#include "helper_client/ipc_client.hpp"
#include "helper_client/service_control.hpp"
#include "helper_client/setup.hpp"
#include "helper_client/sync.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"

namespace hl::helper_client {

namespace {

Answer null_or_error(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

Answer body_setup_helper(const CommandContext&) { return null_or_error(run_helper_setup()); }
// A stranger on the helper's port is said as the command's error: the status
// gathered meanwhile would only show a helper that is down.
Answer body_helper_status(const CommandContext&) {
  auto status = helper_install_status();
  if (auto taken = helper_port_taken()) return std::unexpected(*taken);
  return status.dump();
}
Answer body_helper_current(const CommandContext&) { return std::string(helper_is_current() ? "true" : "false"); }
Answer body_write_helper_config(const CommandContext& c) { return null_or_error(write_helper_config(c.state, c.args.str(0))); }
Answer body_clear_helper_config(const CommandContext&) { return null_or_error(forget_helper_config()); }

}  // namespace

// The arguments of its commands, by their keys.
constexpr ArgSpec kUserId[] = {{"userId", ArgType::string}};

PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"setup_helper", async, {}, kNoState, on_pool, unlimited, body_setup_helper},
      {"helper_status", async, {}, kNoState, on_pool, slow, body_helper_status},
      {"helper_current", async, {}, kNoState, on_own_thread, slow, body_helper_current},  // up to 18 s while the helper's service starts
      {"write_helper_config", async, kUserId, kState, on_pool, prompt, body_write_helper_config},
      {"clear_helper_config", async, {}, kNoState, on_pool, prompt, body_clear_helper_config},
  };
}

void spawn_helper_service_start() { spawn_detached("helper service start", [] { helper_service_thread(); }); }

// Turned off and on again at once, two threads race to the helper: each sends
// the newest wish, one at a time, so the helper ends with the last one.
void spawn_helper_autostart_thread(bool enabled) {
  static std::mutex sending;
  static std::atomic<bool> wanted{false};
  wanted.store(enabled);
  spawn_detached("helper autostart", [] {
    std::lock_guard lock(sending);
    helper_autostart_thread(wanted.load());
  });
}

AccountSteps account_steps() {
  using enum AccountTransition;
  // Forgotten here, then the helper drops its own.
  const auto clear_queue_key = [](TransitionRun&) {
    HELPER_QUEUE_KEY.set(std::nullopt);
    clear_helper_queue_key_in_helper();
  };
  return {
      {sign_out, "helper_client: queue key cleared", clear_queue_key},
      {sign_out, "helper_client: device credential cleared", [](TransitionRun&) { clear_helper_device_credential(); }},
      {sign_in, "helper_client: service started", [](TransitionRun&) { spawn_helper_service_start(); }},
      {unpair, "helper_client: queue key cleared", clear_queue_key},
      {account_deleted, "helper_client: configuration forgotten", [](TransitionRun&) { (void)forget_helper_config(); }},
      // Blocking: drops what the helper holds as far as it can, then stops its service.
      {account_deleted, "helper_client: wiped, service stopped", [](TransitionRun&) { wipe_helper_state(); }},
  };
}

void start_threads() { start_helper_sync_thread(); }

}  // namespace hl::helper_client
