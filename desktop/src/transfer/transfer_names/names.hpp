#pragma once

// Names from the phone become file system paths on the PC: the temporary file
// of an upload, the name in its history row and its place in the receive
// folder. Cleaning makes each received name a single file name that cannot
// climb out of a folder or name a device: no separators, no control
// characters, none of the characters Windows refuses in names, no trailing
// full stops or spaces, no reserved device stem (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9). Every function here is pure, cannot fail and gives a non-empty
// result ("file" when nothing usable is left). No length limit is applied; a
// name too long for the file system fails where the file is created.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hl::transfer_names {

// One received file name, cleaned: percent escapes decoded (at most two
// passes), control characters dropped, the nine reserved characters
// (" * / : < > ? \ |) replaced by "_", white space trimmed, trailing full
// stops and spaces removed, "_" put before a reserved device stem.
std::string sanitize_filename(std::string_view name);

// Drops U+0000-001F and U+007F-009F and replaces the nine reserved characters
// by "_"; every other character is kept, in order.
std::string filter_filename_chars(std::string_view text);

// One step over a received relative path: skips the parts (split at "/" and
// "\") that are empty, "." or ".." once trimmed, and gives the next usable one
// cleaned with sanitize_filename; none when the parts are exhausted. `rest` is
// what remains of the path and is advanced past the part taken.
std::optional<std::string> next_clean_path_component(std::string_view& rest);

// A received relative path as "/"-joined cleaned parts, in their order; "file"
// when no part is usable. Joined below a folder, it names a place inside it.
std::string sanitize_relative_path(std::string_view path);

// True when every "/"-separated part of `rel_path` is a plain name: not empty,
// not "." or "..", without "\" or ":" (so no root, drive or share prefix).
bool is_plain_relative_path(std::string_view rel_path);

// The name a finished file tries when `name` is taken, for n = 1, 2, ...:
// stem + " (n)." + extension, or stem + " (n)" without an extension. The
// extension is what follows the last full stop, unless that full stop is the
// name's first character (".gitignore" is all stem); an empty stem is "file".
std::string numbered_name(std::string_view name, std::uint64_t n);

}  // namespace hl::transfer_names
