#include "commands/handler.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "clipboard/item.hpp"
#include "clipboard/routes.hpp"
#include "commands/actions.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "logging/console.hpp"

namespace hl {

namespace {

std::mutex g_deps_mutex;
CommandDeps g_deps = default_command_deps();

RouteReply refusal(int status, std::string_view error) {
  return {status, nlohmann::json{{"error", error}, {"success", false}}.dump()};
}

bool is_media_word(std::string_view w) {
  for (std::string_view m : {"media_playpause", "media_next", "media_prev", "media_mute", "volume_up", "volume_down"})
    if (w == m) return true;
  return false;
}

bool is_power_word(std::string_view w) { return w == "sleep" || w == "hibernate" || w == "restart" || w == "shutdown"; }

// A blocking call whose failure (an exception) counts as false.
template <class Fn>
bool guarded(Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return false;
  }
}

RouteReply session_handoff(const CmdBody& body, const PairingSession& session) {
  const auto& token = body.token;
  if (!token || token->size() < kHandoffTokenMin || token->size() > kHandoffTokenMax || !is_hex(*token))
    return command_result_json(false, "bad token");
  auto auth = AUTH_SESSION.get();
  if (!auth || auth->user_id != session.user_id) return command_result_json(false, "different account");
  const bool applied = emit_session_handoff(nlohmann::json{{"token", *token}, {"uid", session.user_id}}.dump());
  out_line("🔑 Session handoff from " + printable(session.user_email) + " (" + (applied ? "applied" : "no window") + ")");
  return command_result_json(applied, std::nullopt);
}

RouteReply in_app(const CommandDeps& deps, const std::string& cmd) {
  auto r = deps.in_app_action(cmd);
  if (!r) {
    err_line("❌ Command '" + cmd + "' failed: " + r.error());
    return command_result_json(false, r.error());
  }
  out_line("✅ Command '" + cmd + "' executed successfully");
  return command_result_json(true, std::nullopt);
}

RouteReply dispatch(const CommandDeps& deps, const CmdBody& body, const PairingSession& session) {
  const std::string& cmd = body.cmd;
  if (cmd == "session_handoff") return session_handoff(body, session);
  // The word is shown as sent, made printable: it comes from outside.
  const std::string shown = printable(cmd);
  out_line("🖥️ Command '" + shown + "' from " + printable(session.user_email));

  if (cmd == "account_deleted") {
    out_line("🗑️ Account deleted - signing out and forgetting the phone");
    deps.set_signed_out(true);
    deps.unpair_phone();
    spawn_async(deps.account_deleted_task);
    return command_result_json(true, std::nullopt);
  }
  if (cmd == "phone_signed_out") {
    deps.send_ancs_disable();
    MIRROR_STOP.set(true);
    deps.end_mirror_session();
    out_line("📴 Phone signed out - notification mirroring off");
    return command_result_json(true, std::nullopt);
  }
  if (cmd == "mirror_stop") {
    MIRROR_STOP.set(true);
    deps.end_mirror_session();
    return command_result_json(true, std::nullopt);
  }
  if (is_media_word(cmd)) {
    const bool ok = guarded([&] { return deps.media_key_action(cmd); });
    out_line((ok ? "✅ media/volume '" : "⚠️ media/volume '") + cmd + "'");
    return command_result_json(ok, std::nullopt);
  }
  if (cmd == "lock") return in_app(deps, cmd);
  if (is_power_word(cmd)) {
    if (guarded([&] { return deps.helper_power_request(cmd); })) {
      out_line("✅ Command '" + cmd + "' handed to Helper (works when locked)");
      return command_result_json(true, std::nullopt);
    }
    out_line("↩️ Helper unavailable - running '" + cmd + "' in-app");
    return in_app(deps, cmd);
  }
  err_line("❌ Command '" + shown + "' failed: Unknown command");
  return command_result_json(false, "Unknown command");
}

}  // namespace

CommandDeps default_command_deps() {
  return CommandDeps{
      .now_ms = [] { return unix_millis_now(); },
      .helper_power_request = [](const std::string&) { return false; },
      .send_ancs_disable = [] {},
      .end_mirror_session = [] {},
      .set_signed_out = [](bool) {},
      .unpair_phone = [] {},
      .account_deleted_task = [] {},
      .in_app_action = [](std::string_view word) { return hl::in_app_action(word); },
      .media_key_action = [](std::string_view word) { return hl::media_key_action(word); },
  };
}

CommandDeps command_deps() {
  std::lock_guard lock(g_deps_mutex);
  return g_deps;
}

void set_command_deps(CommandDeps deps) {
  std::lock_guard lock(g_deps_mutex);
  g_deps = std::move(deps);
}

void update_command_deps(const std::function<void(CommandDeps&)>& fn) {
  std::lock_guard lock(g_deps_mutex);
  fn(g_deps);
}

bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

RouteReply command_result_json(bool success, std::optional<std::string> error) {
  nlohmann::json body{{"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}, {"success", success}};
  return {200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

bool emit_session_handoff(const std::string& payload_json) {
  auto handle = APP_HANDLE.get();
  if (!handle) return false;
  handle->emit("hl:session-handoff", payload_json);
  return true;
}

RouteReply post_command(const Envelope& envelope, const PairingSession& session) {
  const CommandDeps deps = command_deps();
  auto key = E2E_SESSION_KEY.get();
  if (!key) return refusal(409, "no session key");

  auto plaintext = open_envelope(*key, envelope);
  if (!plaintext) {
    out_line("🔒 command rejected: envelope wouldnt open (forgery attempt?)");
    return refusal(401, "unauthorized");
  }

  auto body = read_record<CmdBody>(to_string(*plaintext));
  if (!body) return refusal(400, "bad payload");

  const std::int64_t now = deps.now_ms();
  if (!envelope_fresh(now, envelope.ts)) {
    const auto a = static_cast<std::uint64_t>(now), b = static_cast<std::uint64_t>(envelope.ts);
    out_line("🔒 command rejected: stale envelope (" + std::to_string(now >= envelope.ts ? a - b : b - a) + "ms)");
    return refusal(401, "stale");
  }
  if (!remember_envelope_at(now, envelope.ts, envelope.seq)) {
    out_line("🔒 command rejected: replayed envelope (ts=" + std::to_string(envelope.ts) +
             ", seq=" + std::to_string(envelope.seq) + ")");
    return refusal(401, "replay");
  }
  return dispatch(deps, *body, session);
}

std::expected<std::string, std::string> execute_command(std::string_view command) {
  out_line("🧪 Executing command: " + printable(command));
  const CommandDeps deps = command_deps();
  auto reply = [&](bool ok) {
    return nlohmann::json{{"command", command}, {"success", ok}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
  };
  if (command == "lock" || is_power_word(command)) {
    if (auto r = deps.in_app_action(command); !r) return std::unexpected(r.error());
    return reply(true);
  }
  if (is_media_word(command)) return reply(guarded([&] { return deps.media_key_action(command); }));
  return std::unexpected(std::string("Unknown command"));
}

std::expected<std::string, std::string> execute_command_args(std::string_view args_json) {
  auto args = parse_json(args_json);
  if (!args || !args->is_object() || !args->contains("command") || !(*args)["command"].is_string())
    return std::unexpected(std::string("invalid args `command` for command `execute_command`: expected a string"));
  return execute_command((*args)["command"].get<std::string>());
}

}  // namespace hl
