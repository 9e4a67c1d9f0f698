/*
 * Builds the program's help text from two constant tables, one of arguments and one of environment
 * variables, and decides whether the arguments ask for it. usage_text writes the synopsis and the
 * headings itself and has append_table lay out the rows, so a new table row appears without any
 * other change here. Nothing in these functions prints, exits or reads the environment: the caller
 * gets a bool and a string, and either function can be called without the other.
 */
#include "app/usage.hpp"

#include <algorithm>
#include <string_view>

namespace hl::app {
namespace {

// One row of a table. Both views point into string literals, which last as long as the program, so
// the tables own no memory and can be constexpr.
struct Entry {
  // Printed as it stands and counted in the column width, a trailing " *" included.
  std::string_view name;
  std::string_view meaning;
};

// Display text, printed in this order. wants_usage compares with literals of its own, so changing
// a spelling here does not change what it recognises.
constexpr Entry kArguments[] = {
    {"-h, --help", "print this text and end; nothing starts, and a running copy is not told"},
    {"--autostart", "started at login: the window stays hidden, the program runs in the tray"},
    {"<file or folder>...", "send these to the phone (a running copy is handed them)"},
    {"harborlume://support-logs", "open the folder of the support logs (a running copy is handed the link)"},
};

// A "*" marks the settings that a .env.local or .env file in the working
// folder or one of its parents may also give (the environment comes first).
constexpr Entry kVariables[] = {
    {"VITE_SUPABASE_URL *", "the backend's base URL (`make run` points it at the local stand-in)"},
    {"VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY *", "the backend's publishable key"},
    {"HL_LAN_IP *", "the LAN address the QR code offers; a 127.x address keeps every listener on it"},
    {"HL_WINDOW", "none: no window and no tray, even with a display"},
    {"DISPLAY, WAYLAND_DISPLAY", "the display for the window, the tray and the desktop's clipboard; without one the program runs headless"},
    {"HL_BROWSER", "the Chromium program that shows the window"},
    {"HL_BROWSER_EXTRA_ARGS", "more arguments for that browser"},
    {"HL_OPENER", "journal: files, folders and links only noted in host-actions.log (as without a desktop session); xdg-open: opened with it even without one"},
    {"HL_UPDATE_SITE *", "the update site's address"},
    {"HL_UPDATER_PUBKEY", "the key updates must be signed with (from the environment only)"},
    {"HL_APP_STORE_URL *", "where the icons of the phone's apps are looked up"},
    {"HL_SITE_URL *", "the product's web site that the window's links open (terms, privacy, support)"},
    {"HL_APPLE_AUTHORIZE_URL *", "the Sign in with Apple page the window opens"},
    {"HL_HELPER_IPC_PORT *", "the helper's IPC port (default 52999)"},
    {"HL_PROGRAMDATA", "the machine-wide data folder: service manager, helper state (default /var/lib)"},
    {"HL_PROGRAMFILES", "where the helper is installed"},
    {"HL_SERVICES_DIR", "the service manager's folder (default $HL_PROGRAMDATA/hl-service-manager)"},
    {"HL_SERVICE_NAME", "set by the service manager in a service it starts"},
    {"HL_CLIPBOARD", "folder: the clipboard folder stands for the clipboard even with a display"},
    {"HL_CLIPBOARD_DIR", "the folder that stands for the clipboard without a display"},
    {"HL_AUDIO_OUTPUT", "null: mirrored sound goes to a file instead of the sound device"},
    {"HL_PC_ACTIONS", "journal: lock, power, media and volume only noted in host-actions.log, never carried out"},
    {"HL_MEDIA_SESSION", "none: with the journal, there is no current media session"},
    {"HL_ELEVATION_ANSWER", "decline: an elevation prompt is answered no"},
    {"HL_CONNECTION_PROGRESS_MS *", "tests: how long a data-port or mirror connection may move nothing"},
    {"HL_CONNECTION_FLOOR_MS *", "tests: the interval of the data port's progress floor"},
    {"HL_KEEP_ALIVE_IDLE_MS *", "tests: how long a kept-alive HTTP connection waits for its next request"},
    {"HL_TRANSFER_CYCLE_MS *", "tests: the transfer worker's pause between cycles"},
    {"HL_TRANSFER_CLOCK_SCALE *", "tests: how much faster the transfer worker's clock runs"},
    {"HOME", "the user's home folder"},
    {"XDG_CONFIG_HOME", "the data folder's parent (default ~/.config): config.json, the log, the pairing"},
    {"XDG_DATA_HOME, XDG_CACHE_HOME", "the local data and cache folders' parents"},
    {"XDG_DOWNLOAD_DIR", "the receive folder (default from user-dirs.dirs, else ~/Downloads)"},
    {"XDG_RUNTIME_DIR", "where a running copy's hand-over socket is looked for"},
    {"TMPDIR", "the temporary folder"},
    {"DBUS_SESSION_BUS_ADDRESS", "the session bus (notifications, the tray, media players, the screen saver)"},
    {"DBUS_SYSTEM_BUS_ADDRESS", "the system bus (logind: lock, power off, restart, sleep, hibernate)"},
    {"PULSE_SERVER", "the sound server whose default output the volume keys change"},
    {"PATH", "where programs the desktop starts are looked for"},
    {"ProgramFiles, ProgramFiles(x86)", "folders a chosen receive folder may not be in"},
    {"windir, ProgramData", "more folders a chosen receive folder may not be in"},
};

// Appends to `out` without clearing it and ends each row with a newline. The column width is taken
// from these entries alone, so the two tables are aligned independently of each other.
void append_table(std::string& out, std::span<const Entry> entries) {
  std::size_t width = 0;
  // A pass of its own, because the first row can be padded only once the longest name is known.
  // Sizes are bytes, which equal columns as long as the names stay ASCII.
  for (const auto& e : entries) width = std::max(width, e.name.size());
  for (const auto& e : entries) {
    out += "  ";
    out += e.name;
    // The subtraction cannot wrap, since width is the maximum over the same entries. Among the
    // arguments the longest name has 25 characters, so "-h, --help" with its 10 gets 17 spaces and
    // the meanings start after 29 characters; the longest name still gets 2.
    out.append(width - e.name.size() + 2, ' ');
    out += e.meaning;
    out += '\n';
  }
}

}  // namespace

// Compares whole arguments, so "--helper" does not count, while "-h" counts even after a file
// path. An empty list gives false.
bool wants_usage(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; });
}

std::string usage_text() {
  std::string out = "usage: harborlume_desktop [--autostart] [<file or folder>... | harborlume://<link>]\n\n";
  // The newline after "arguments:" also puts the first row at the start of a line, which the
  // test's search for a newline and two spaces relies on.
  out += "One copy runs per user: a later start hands its arguments to the running copy and ends.\n\narguments:\n";
  append_table(out, kArguments);
  // The table above has already ended its last line, so this leading newline makes the blank line
  // between the sections.
  out += "\nenvironment (* also from a .env.local or .env file in the working folder or a parent folder):\n";
  append_table(out, kVariables);
  return out;
}

}  // namespace hl::app
