#pragma once

// The program's entries in the desktop's application list, the stand-ins for
// what Windows keeps in the registry about it:
//   - the URL scheme: <local app data>/applications/harborlume.desktop handles
//     x-scheme-handler/<scheme>, and <roaming app data>/mimeapps.list names it
//     the scheme's default, so the desktop starts the program with the link
//     (a running copy gets it through the single-instance hand-over);
//   - "Send with": <local app data>/applications/harborlume-send.desktop,
//     offered by file managers for every file and folder ("Open With"), which
//     starts the program with the chosen path.
// Both are written through a temporary file and a rename; the rest of
// mimeapps.list is kept as it is.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hl::platform {

std::optional<std::filesystem::path> applications_dir();
std::optional<std::filesystem::path> mime_defaults_file();

// Registers `program` as the handler of links of `scheme` (letters, digits,
// "+", "-", "." and starting with a letter).
std::expected<void, std::string> register_url_scheme(std::string_view scheme, const std::filesystem::path& program);

// Writes the "Send with Harborlume" entry for files and folders.
std::expected<void, std::string> register_send_with_entry(const std::filesystem::path& program);

// mimeapps.list's text with `mime_type`'s default set to `entry` in
// [Default Applications] (the section is added when missing); every other line
// stays as it was.
std::string with_mime_default(std::string_view mimeapps, std::string_view mime_type, std::string_view entry);

}  // namespace hl::platform
