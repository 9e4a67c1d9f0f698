// What support serves, as app/ registers it.

#include "support/feature.hpp"

#include <nlohmann/json.hpp>

#include "state/env.hpp"
#include "state/network_info.hpp"
#include "support/support_logs.hpp"
#include "support/system_info.hpp"
#include "support/test_push.hpp"

namespace hl::support {
namespace {

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default handler
// would throw on them.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An Answer holds JSON text, so success without a result is the literal null. A failure carries
// the message from open_logs_folder().
Answer body_open_support_logs(const CommandContext&) {
  if (auto opened = open_logs_folder(); !opened) return std::unexpected(opened.error());
  return "null";
}

// Answers null whether or not the page opened, because open_network_settings() reports no outcome.
Answer body_open_network_settings(const CommandContext&) {
  open_network_settings();
  return "null";
}

// The one body that reads c.state, which is why its entry in commands() asks for kState.
Answer body_get_pc_name(const CommandContext& c) { return json_string(c.state.pc_device_name); }

Answer body_get_os_info(const CommandContext&) {
  auto line = os_info();
  if (!line) return std::unexpected(line.error());
  return json_string(*line);
}

// Has no error path: network_info() gives default values for what it cannot find out. It blocks on
// a thread, so its entry runs on_pool.
Answer body_get_network_state(const CommandContext&) { return serialize_network_info(network_info()); }

Answer body_send_test_push(const CommandContext&) {
  auto report = send_test_push(supabase_url());
  if (!report) return std::unexpected(report.error());
  return json_string(*report);
}

}  // namespace

// Each name must stay paired with a body that fits its flags: a body reading c.state needs kState.
// send_test_push is the one entry with the slow limit.
PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"open_support_logs", sync, {}, kNoState, as_task, prompt, body_open_support_logs},
      {"open_network_settings", sync, {}, kNoState, as_task, prompt, body_open_network_settings},
      {"get_pc_name", async, {}, kState, as_task, prompt, body_get_pc_name},
      {"get_os_info", async, {}, kNoState, on_pool, prompt, body_get_os_info},
      {"get_network_state", async, {}, kNoState, on_pool, prompt, body_get_network_state},
      {"send_test_push", async, {}, kNoState, on_pool, slow, body_send_test_push},
  };
}

bool handle_launch_arguments(std::span<const std::string> args) { return open_logs_if_linked(args); }

}  // namespace hl::support
