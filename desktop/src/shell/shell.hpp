#pragma once

// The shell around the page: the window "main" (when the session has a
// display), the shell's own commands the page calls ("plugin:window|…",
// "plugin:opener|open_url", "plugin:app|version", …), the close rule, the
// hand-over from a second start and the window's saved position.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"

namespace hl::shell {

// The shell's commands: false (no answer) for a name that is not a shell
// command; otherwise the call is checked against the window's permissions and
// answered once.
bool shell_command(platform::CommandCall call);

// The window the shell drives (none while headless). Tests put a recording
// window in place.
void set_window(std::shared_ptr<platform::WindowHost> window);
std::shared_ptr<platform::WindowHost> window();

enum class CloseAction { hide, quit };
// What closing the window does: hide it while the user keeps the program in
// the tray or downloads to the phone are still queued, else quit.
CloseAction close_action(bool minimize_to_tray, bool downloads_queued);

// The window's close (its close button or the page's close): hides it or
// takes the shutdown steps and ends the process. Once the program is ending
// (set_program_ending), a close is part of that and does nothing.
void on_close_requested(const AppState& state);
void set_program_ending(bool ending);

// Appends every argument after the first that names an existing file or
// folder (not an option, not a link) to SEND_WITH_PATHS; true when any was.
bool stash_send_with_paths(std::span<const std::string> args);

// The links of the program's scheme among the arguments.
std::vector<std::string> deep_links_in(std::span<const std::string> args);

// Keeps the links the program was started with (the program path first) for
// the page, which asks for them (plugin:deep-link|get_current) once it listens
// for links: a link that starts the program is not lost before the page is up.
void remember_start_links(std::span<const std::string> args);

// The start links not yet handed to the page, as the JSON text of a list, or
// "null" when there are none; each start link is handed out once, so that a
// reload of the page does not use it again.
std::string take_start_links();

// A second start of the program handed us its arguments (program path first).
void open_send_from_shell(std::span<const std::string> args, const std::string& cwd);

// Shows, un-minimises, maximises and focuses the window, then makes sure the
// page drew something (a page that did not is reloaded).
void restore_window();

// The saved window position (window-state.json in the data folder).
std::filesystem::path window_state_file();
std::optional<platform::WindowBounds> load_window_state(const std::filesystem::path& file);
bool save_window_state(const std::filesystem::path& file, const platform::WindowBounds& bounds);

// Opens the window on the page (or starts hidden for --autostart). False when
// no window could be opened; the program then runs headless.
bool start_window(const AppState& state, const std::string& page_address, bool autostart);

// Shows, maximises and focuses the window and returns; the line that says
// which of it took comes from a thread of its own ("main window report"), as
// the window manager acts a moment later, or never: start-up does not wait.
void show_main_window(std::shared_ptr<platform::WindowHost> w,
                      std::chrono::milliseconds settle = std::chrono::milliseconds(1000));

// That line: waits up to `settle` for the window to be maximised, then says
// "shown and maximized", "shown (not maximized …)" or "not shown".
void report_main_window(platform::WindowHost& w, std::chrono::milliseconds settle);

// Saves the position and ends the window (at quit).
void stop_window();

}  // namespace hl::shell
