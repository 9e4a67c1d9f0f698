/*
 * Hands files and addresses to the desktop, or writes the request to the host journal when
 * xdg-open is not to be used. Each public action calls choose_opener afresh, so a change to the
 * environment takes effect at the next call. Opening goes through launch_xdg_open, which starts a
 * detached process, while properties are requested from the file manager over the session bus.
 * Success means that the request was handed on, not that a window appeared.
 */
#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "gio_util.hpp"
#include "platform/power.hpp"
#include "platform/window.hpp"

extern char** environ;

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// For code 2 this gives "No such file or directory (os error 2)".
std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, std::string> journal(const std::string& line) {
  if (auto r = journal_host_action(line); !r) return std::unexpected(os_error_text(static_cast<int>(r.error())));
  return {};
}

// The full path of a program found on $PATH, or none.
std::optional<std::string> find_program(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? std::string_view(path) : std::string_view("/usr/bin:/bin");
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry, as in "/usr/bin::/bin", is skipped; a shell would take it for the current
    // folder.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Starts "xdg-open <target>" in a session of its own ("setsid -f" forks and
// returns at once), so nothing here waits for the program it opens.
std::expected<void, std::string> launch_xdg_open(const std::string& target) {
  // xdg-open would take a leading "-" for an option of its own.
  if (target.empty() || target.front() == '-')
    return std::unexpected("xdg-open cannot open \"" + target + "\": not a path or an address.");
  // Both programs are looked up before anything starts, so a missing one is reported by name and
  // not as a bare exit status.
  auto opener = find_program("xdg-open");
  if (!opener) return std::unexpected("xdg-open is not installed: " + os_error_text(ENOENT));
  auto setsid = find_program("setsid");
  if (!setsid) return std::unexpected("setsid is not installed: " + os_error_text(ENOENT));
  // argv needs writable, null-terminated strings, so each argument lives in a local that outlasts
  // the spawn.
  std::string fork_flag = "-f";
  std::string arg = target;
  std::vector<char*> argv = {setsid->data(), fork_flag.data(), opener->data(), arg.data(), nullptr};
  // The opened program gets the standard streams alone.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closes descriptors from 3 up in the child, which leaves 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, setsid->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code and does not report it through errno.
  if (rc != 0) return std::unexpected(os_error_text(rc));
  int status = 0;
  // Waits for setsid alone, which also keeps it from staying behind as a zombie. A signal may
  // interrupt the wait, so EINTR tries again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 0 tells that setsid has forked; how xdg-open itself ends is not seen here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("xdg-open could not be started (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
  return {};
}

// ShowItemProperties of the file manager; its answer is not waited for.
void ask_file_manager_for_properties(const fs::path& file) {
  auto bus = gio::session_bus();
  if (!bus) return;
  std::unique_ptr<GFile, gio::ObjectUnref> f(g_file_new_for_path(file.c_str()));
  gio::Text uri(g_file_get_uri(f.get()));
  const gchar* uris[] = {uri.get(), nullptr};
  // "^as" takes the null-terminated array of addresses, and the last "s" is an empty startup id.
  // Without a callback the reply is ignored, and NO_AUTO_START keeps the bus from starting a file
  // manager for this.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItemProperties", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  // The call above only queues the message. Flushing sends it even if the program ends soon after.
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

}  // namespace

OpenerChoice choose_opener() {
  const char* setting = std::getenv("HL_OPENER");
  const std::string_view asked = setting != nullptr ? std::string_view(setting) : std::string_view();
  // A known setting wins over the display check, so "xdg-open" is used even without a desktop
  // session. Other values count as not set.
  if (asked == "journal") return {false, "HL_OPENER=journal"};
  if (asked == "xdg-open") return {true, ""};
  if (!display_available()) return {false, "no desktop session"};
  return {true, ""};
}

std::string opener_description(const OpenerChoice& choice) {
  return choice.xdg_open ? "xdg-open" : "journal (" + choice.why + ")";
}

std::expected<void, std::string> show_in_folder(const fs::path& file) {
  if (!choose_opener().xdg_open) return journal("show in folder " + file.string());
  // Opens the folder without selecting the file: /srv/files/a.txt opens /srv/files. A bare file
  // name has an empty parent, which launch_xdg_open refuses.
  return launch_xdg_open(file.parent_path().string());
}

std::expected<void, std::string> shell_properties(const fs::path& file) {
  if (!choose_opener().xdg_open) return journal("shell properties " + file.string());
  ask_file_manager_for_properties(file);
  // Reports success even when no session bus or file manager took the request.
  return {};
}

std::expected<void, std::string> shell_open(std::string_view target) {
  // An "ms-settings:" target names a Windows settings page, so it goes to the journal even where
  // xdg-open is in use.
  if (!choose_opener().xdg_open || target.starts_with("ms-settings:")) return journal("shell open " + std::string(target));
  return launch_xdg_open(std::string(target));
}

}  // namespace hl::platform
