#pragma once

// Support logs: the tails of the program's logs (harborlume.log, then
// ancs.log, from the data folder) copied into a folder of their own under the
// user's own temporary folder, "Harborlume logs" (0700, its files 0600), which
// is then shown with the first copy selected. Asked for by the page, and by the link
// "harborlume://support-logs" on the program's command line.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace hl::support {

inline constexpr std::size_t kLogTailBytes = 2'097'152;
inline constexpr std::string_view kSupportLogsLink = "harborlume://support-logs";
inline constexpr std::string_view kNetworkSettingsPage = "ms-settings:network-status";

// <the user's own temporary folder>/Harborlume logs
std::filesystem::path support_logs_dir();

// Copies the logs and shows the folder. Errors: "No config folder", the
// system's text when the folder cannot be made, "The folder … is not private
// to this user." when the folder found in place belongs to another account or
// others may write in it, "No log files yet", and the opener's text when the
// folder cannot be shown. The logs themselves are never changed.
std::expected<void, std::string> open_logs_folder();

// What a copy keeps of a log: all of it up to kLogTailBytes; of a longer one
// its last kLogTailBytes, from just after the first line feed among them
// (when there is one), so that the copy starts at a line.
std::string_view log_tail(std::string_view log);

// True when `arg` is the support-logs link exactly, alone or followed by a
// "/", a query ("?...") or both ("harborlume://support-logs/?from=mail").
bool is_support_logs_link(std::string_view arg);

// True when any argument is the support-logs link (is_support_logs_link).
bool has_support_logs_link(std::span<const std::string> args);

// Start-up's (and a second start's) step: opens the support folder when the
// arguments carry the link, ignoring the outcome; true when they did.
bool open_logs_if_linked(std::span<const std::string> args);

// Opens the system's network status page; the shell's answer is not examined.
void open_network_settings();

}  // namespace hl::support
