#pragma once

// Launch at login. On this host an XDG autostart entry,
// <roaming application data>/autostart/harborlume.desktop, that starts the
// program with its launch arguments when the user logs in.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace hl::platform {

// Where the entry lives; none when the roaming folder cannot be resolved.
std::optional<std::filesystem::path> autostart_entry_path();

// The running program's own path (/proc/self/exe).
std::expected<std::filesystem::path, std::string> current_program_path();

// Writes the entry (through a temporary file and a rename) so that `program`
// starts with `args` at login. Refuses a path or argument that cannot be put
// on one Exec line.
std::expected<void, std::string> enable_launch_at_login(const std::filesystem::path& program,
                                                        std::span<const std::string> args);

// Removes the entry. A missing entry is an error whose text contains
// "not found", so callers can treat it as already off.
std::expected<void, std::string> disable_launch_at_login();

// Whether the entry is present and not hidden.
std::expected<bool, std::string> launch_at_login_enabled();

// The Exec value for a program and its arguments, quoted as desktop entries
// require; none when a value holds a line break or another control character.
std::optional<std::string> desktop_exec_line(const std::filesystem::path& program, std::span<const std::string> args);

}  // namespace hl::platform
