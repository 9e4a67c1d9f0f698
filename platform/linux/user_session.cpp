/*
 * Keeps a small JSON record of the one console session, its id and its user's environment
 * variables, and starts programs with that environment. Recording, switching to the logon screen
 * and clearing write or remove the file, while the id query and the launch read it afresh on each
 * call, so the file is the state they share. A null user means that the session exists with nobody
 * signed in: its id is still reported, but a launch into it is refused.
 */
#include "platform/user_session.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/service_manager.hpp"
#include "process_spawn.hpp"

namespace hl::platform {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kConsoleSessionId = 1;

// What of the signed-in user's environment a program started in the session gets.
constexpr const char* kUserVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                          "XDG_RUNTIME_DIR", "XDG_DOWNLOAD_DIR", "TMPDIR", "PATH", "USER",
                                          "LOGNAME", "LANG", "DISPLAY", "WAYLAND_DISPLAY"};

fs::path session_file() { return services::service_manager_dir() / "console-session.json"; }

// A missing file, malformed JSON (parsed without exceptions) and a value that is not an object all
// read as no session.
std::optional<ordered_json> read_session() {
  auto bytes = read_file(session_file());
  if (!bytes) return std::nullopt;
  auto v = ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

void write_session(const ordered_json& v) {
  (void)services::make_service_manager_dirs(services::service_manager_dir());
  (void)write_file_atomic(session_file(), v.dump(2), {.mode = fs::perms::owner_read | fs::perms::owner_write});
}

}  // namespace

std::uint32_t active_console_session_id() {
  auto s = read_session();
  if (!s) return kNoConsoleSession;
  auto it = s->find("session_id");
  if (it == s->end() || !it->is_number_unsigned()) return kNoConsoleSession;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::expected<std::uint32_t, SessionLaunchError> launch_in_session(std::uint32_t session_id,
                                                                   std::string_view command_line) {
  auto s = read_session();
  // The kNoConsoleSession test is needed because an absent record yields that same value, which
  // would otherwise compare equal.
  if (!s || session_id == kNoConsoleSession || active_console_session_id() != session_id)
    return std::unexpected(SessionLaunchError::no_user_token);
  auto user = s->find("user");
  if (user == s->end() || !user->is_object()) return std::unexpected(SessionLaunchError::no_user_token);
  // The user's own environment, not the caller's: the service's folders and
  // markers stay behind.
  detail::Environment env = detail::current_environment();
  // Erasing first makes a variable that the record lacks absent from the new program, instead of
  // inherited from the caller.
  for (const char* name : kUserVariables) env.erase(name);
  env.erase("HL_SERVICE_NAME");
  env.erase("HL_SERVICES_DIR");
  for (const auto& [k, v] : user->items())
    if (v.is_string()) env[k] = v.get<std::string>();
  auto argv = split_command_line(command_line);
  auto pid = detail::spawn_detached(argv, env, std::nullopt);
  if (!pid) return std::unexpected(SessionLaunchError::start_failed);
  return static_cast<std::uint32_t>(*pid);
}

void record_console_user_session() {
  ordered_json user = ordered_json::object();
  for (const char* name : kUserVariables)
    if (const char* v = std::getenv(name); v != nullptr) user[name] = v;
  write_session(ordered_json{{"session_id", kConsoleSessionId}, {"user", user}});
}

void record_console_user_session_if_unset() {
  if (std::getenv("HL_SERVICE_NAME") != nullptr) return;
  std::error_code ec;
  // A logon-screen record counts as set too, so it is not overwritten, and an error from the check
  // also leaves things alone.
  if (fs::exists(session_file(), ec) || ec) return;
  record_console_user_session();
}

// The null user fails launch_in_session's object test, which gives no_user_token.
void set_console_logon_screen() { write_session(ordered_json{{"session_id", kConsoleSessionId}, {"user", nullptr}}); }

void clear_console_session() {
  std::error_code ec;
  fs::remove(session_file(), ec);
}

}  // namespace hl::platform
