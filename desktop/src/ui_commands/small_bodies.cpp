/*
 * Holds the module's small command bodies and the table that offers its commands to the
 * dispatcher. A row ties a name to its argument list, its place of running, the page's waiting
 * limit and a body; the dispatcher decodes the arguments in the list's order, and the body reads
 * them by that index. Bodies answer with JSON text, so a plain "null" means done or no value,
 * while failures travel as the error side of Answer.
 */
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "logging/console.hpp"
#include "secure_store/secure_store.hpp"
#include "ui_commands/bodies.hpp"
#include "ui_commands/dispatcher.hpp"
#include "ui_commands/feature.hpp"
#include "ui_commands/ui_log.hpp"

namespace hl::ui_commands {

namespace {

// Turns text into a quoted JSON string on one line. With the default handler dump throws on
// invalid UTF-8; replace puts the replacement character there instead, so a stored value with odd
// bytes still gets an answer.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Drops control characters, line breaks included, and keeps at most 600 others, so a page error
// stays one log line of limited length. "a\nb" becomes "ab". The limit counts characters and not
// bytes, and dropped ones do not use it up.
std::string clean_ui_error(std::string_view message) {
  constexpr std::size_t kMaxChars = 600;
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < message.size() && kept < kMaxChars) {
    // The text came through the strict JSON reader, so it is valid UTF-8.
    const unsigned char lead = static_cast<unsigned char>(message[i]);
    // The lead byte gives the length of the sequence: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Stops before a sequence that would run past the end, so the reads below stay inside the
    // text.
    if (i + len > message.size()) break;
    std::uint32_t cp = lead;
    // Only two-byte sequences need decoding, as the controls 128 to 159 lie there: C2 85 gives 133
    // and is dropped, C3 A9 gives 233 and is kept. For longer ones cp stays the lead byte, at
    // least 224, which never counts as a control.
    if (len == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(message[i + 1]) & 0x3Fu);
    const bool control = cp <= 31 || (cp >= 127 && cp <= 159);
    if (!control) {
      // Copies the sequence whole, so the cut at the limit cannot split a character.
      out.append(message.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string ui_error_line(std::string_view message) { return "🧯 UI error: " + clean_ui_error(message); }

Answer body_log_ui_error(const CommandContext& c) {
  std::string line = ui_error_line(c.args.str(0));
  out_line(line);
  return "null";
}

// A missing key answers null and a stored value answers a quoted string, so the page can tell an
// absent value from an empty one.
Answer body_secure_get(const CommandContext& c) {
  auto value = secure_get(c.args.str(0));
  if (!value) return "null";
  return json_string(*value);
}

Answer body_secure_set(const CommandContext& c) {
  auto stored = secure_set(c.args.str(0), c.args.str(1));
  if (!stored) return std::unexpected(stored.error());
  return "null";
}

Answer body_secure_remove(const CommandContext& c) {
  secure_remove(c.args.str(0));
  return "null";
}

// Sign-out: every stored key of the session forgotten in one call, answered
// once they are gone, so the window shows the sign-in card only then.
Answer body_forget_session(const CommandContext& c) {
  // Takes the whole list in one call and passes on the store's error, so the page does not take a
  // failed sign-out for a finished one.
  auto forgotten = secure_forget(c.args.strings(0));
  if (!forgotten) return std::unexpected(forgotten.error());
  return "null";
}

Answer body_command_limits(const CommandContext&) { return command_limits_json(); }

Answer body_get_dashboard_stats(const CommandContext&) {
  return R"({"connected_devices":0,"files_received_today":0,"files_sent_today":0,"total_data_transferred":0})";
}

Answer body_get_transfer_stats(const CommandContext&) {
  return R"({"failed":0,"files_received":0,"files_sent":0,"total_data":0,"total_transfers":0})";
}

// The arguments of its commands, by their keys.
constexpr ArgSpec kKey[] = {{"key", ArgType::string}};
// The order here is the index the body uses: body_secure_set reads key with str(0) and value with
// str(1). Reordering a list means changing its body as well.
constexpr ArgSpec kKeyValue[] = {{"key", ArgType::string}, {"value", ArgType::string}};
constexpr ArgSpec kKeys[] = {{"keys", ArgType::string_array}};
constexpr ArgSpec kMessage[] = {{"message", ArgType::string}};
constexpr ArgSpec kSignedOut[] = {{"signedOut", ArgType::boolean}, {"unlessStored", ArgType::optional_string_array}};
constexpr ArgSpec kJwtUser[] = {{"jwt", ArgType::string}, {"userId", ArgType::string}};
constexpr ArgSpec kDeviceId[] = {{"deviceId", ArgType::string}};
// The value is a boolean, so a string or number is refused in decoding and body_update_settings
// can read boolean(1) directly.
constexpr ArgSpec kSetting[] = {{"key", ArgType::string}, {"value", ArgType::boolean}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::boolean}};
// Being optional, the key may be missing or null; body_toggle_clipboard_sync then flips the
// setting.
constexpr ArgSpec kOptEnabled[] = {{"enabled", ArgType::optional_boolean}};

// Lists what this module offers. A body that reads c.state needs kState in its row, and one that
// writes the settings file or touches the login entry runs on the pool, away from the shared task
// threads. The kind decides the thread and order: synchronous rows run on the window thread in the
// order of arrival. Changing a limit also changes what command_limits tells the page, and the
// dispatcher's test pins that list.
PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"secure_get", sync, kKey, kNoState, as_task, prompt, body_secure_get},
      {"secure_set", sync, kKeyValue, kNoState, as_task, prompt, body_secure_set},
      {"secure_remove", sync, kKey, kNoState, as_task, prompt, body_secure_remove},
      {"forget_session", sync, kKeys, kNoState, as_task, prompt, body_forget_session},
      {"log_ui_error", sync, kMessage, kNoState, as_task, prompt, body_log_ui_error},
      {"set_signed_out", sync, kSignedOut, kNoState, as_task, prompt, body_set_signed_out},
      {"publish_device_key", async, kJwtUser, kState, on_pool, slow, body_publish_device_key},
      {"unpair_device", async, kDeviceId, kNoState, as_task, prompt, body_unpair_device},
      {"forget_deleted_account", async, {}, kNoState, on_pool, slow, body_forget_deleted_account},
      {"get_settings", async, {}, kState, as_task, prompt, body_get_settings},
      {"update_settings", async, kSetting, kState, on_pool, prompt, body_update_settings},
      {"set_minimize_to_tray", async, kEnabled, kState, on_pool, prompt, body_set_minimize_to_tray},
      {"toggle_clipboard_sync", async, kOptEnabled, kState, on_pool, prompt, body_toggle_clipboard_sync},
      {"enable_autostart", async, {}, kState, on_pool, prompt, body_enable_autostart},
      {"disable_autostart", async, {}, kState, on_pool, prompt, body_disable_autostart},
      {"sync_autostart_status", async, {}, kState, on_pool, prompt, body_sync_autostart_status},
      {"get_dashboard_stats", async, {}, kNoState, as_task, prompt, body_get_dashboard_stats},
      {"get_transfer_stats", async, {}, kNoState, as_task, prompt, body_get_transfer_stats},
      {"command_limits", async, {}, kNoState, as_task, prompt, body_command_limits},
  };
}

}  // namespace hl::ui_commands
