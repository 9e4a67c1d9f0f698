/*
 * Switches launch at login on by writing a desktop entry into the autostart folder and off by
 * deleting it. The entry file is the only record of the setting, so the state is read from it on
 * request. Enabling runs the program path and arguments through the Exec quoting first and touches
 * the disk only once they are accepted. Failures return as text for the caller.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// One Exec word: quoted when it holds anything beyond plain characters, with
// the characters that are special inside quotes escaped, and "%" doubled
// because field codes start with it.
std::optional<std::string> exec_word(std::string_view word) {
  // An empty word counts as not plain, so it is written as a pair of quotes and survives as an
  // argument.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    // A newline would end the Exec line and let the rest of the word pass as another key, so
    // control characters refuse the whole word.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '=' || c == ',' || c == ':' || c >= 0x80))
      plain = false;
  }
  std::string out;
  if (!plain) out += '"';
  // A percent sign is not a plain character, so a word with one is quoted as well: /opt/100%/app
  // becomes "/opt/100%%/app".
  for (char c : word) {
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (!plain) out += '"';
  // The entry's own escapes apply to the whole value again.
  std::string escaped;
  // Doubles the backslashes added above: a dollar sign leaves the first pass with one backslash
  // before it and this one with two, and a literal backslash ends up as four.
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  auto roaming = roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "autostart" / "harborlume.desktop";
}

// The kernel's link gives an absolute path however the program was started, as
// enable_launch_at_login requires.
std::expected<fs::path, std::string> current_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("The program's own path is unknown: " + ec.message() + ".");
  return p;
}

std::optional<std::string> desktop_exec_line(const fs::path& program, std::span<const std::string> args) {
  auto line = exec_word(program.string());
  if (!line) return std::nullopt;
  // One word that cannot be written voids the whole line, so no entry starts the program with an
  // argument missing.
  for (const std::string& a : args) {
    auto w = exec_word(a);
    if (!w) return std::nullopt;
    *line += ' ';
    *line += *w;
  }
  return line;
}

std::expected<void, std::string> enable_launch_at_login(const fs::path& program, std::span<const std::string> args) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("The autostart folder is unknown (no home folder)."));
  if (!program.is_absolute()) return std::unexpected("The program path " + program.string() + " is not absolute.");
  // Comes before the folder is made and the file written, so a refused path leaves an existing
  // entry as it was.
  auto exec = desktop_exec_line(program, args);
  if (!exec) return std::unexpected(std::string("The program path cannot be written into an autostart entry."));
  if (auto made = make_missing_dirs(path->parent_path(), fs::perms(0755)); !made) return std::unexpected(made.error());
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Harborlume\n"
      "Comment=Start Harborlume in the tray when you log in\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomic(*path, text, {.mode = fs::perms(0644)});
}

// A missing entry is reported as an error containing "not found", not as success.
std::expected<void, std::string> disable_launch_at_login() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("The autostart entry was not found (no home folder)."));
  if (::unlink(path->c_str()) != 0) {
    // Copied at once, because later library calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return std::unexpected("The autostart entry was not found: " + os_error_text(err));
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::expected<bool, std::string> launch_at_login_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("The autostart folder is unknown (no home folder)."));
  auto bytes = read_file(*path);
  if (!bytes) {
    std::error_code ec;
    // Only a file known to be absent means "off"; if that check itself fails, or the file exists
    // but cannot be read, the read error is returned.
    if (!fs::exists(*path, ec) && !ec) return false;
    return std::unexpected(bytes.error());
  }
  std::string text(bytes->begin(), bytes->end());
  // An entry switched off by the desktop's own settings counts as absent.
  if (text.find("\nHidden=true") != std::string::npos) return false;
  // The leading newline ties the match to the start of a line, which works because the group
  // header comes before the keys.
  if (text.find("\nX-GNOME-Autostart-enabled=false") != std::string::npos) return false;
  return true;
}

}  // namespace hl::platform
