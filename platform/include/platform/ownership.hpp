#pragma once

// Whether a folder or file is this account's own. On Windows the user's
// profile folders are private to the user; here a folder may be shared (the
// temporary folder, a world-writable parent), and another account may create a
// folder or file first under a name the program uses. What another account
// could have put in place is neither read as the account's settings nor used
// for its files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace hl::platform {

// The account this process runs as (its effective user id).
std::uint32_t current_account();

// True when `dir` is a folder (not a symbolic link) that belongs to this
// account and in which no other account may create, rename or remove entries.
// A group-write bit is no hindrance when the group is the account's private
// group: its primary group, listing no other member, and no other account's
// primary group (folders made under a umask of 002 on systems that give each
// user such a group).
bool is_own_folder(const std::filesystem::path& dir);

// Reads a regular file (not a symbolic link) that belongs to this account and
// that no other account may write (as for folders above). The check is made on the open file, so the
// text read is the text of the file checked. The error is a whole sentence.
std::expected<std::string, std::string> read_own_file(const std::filesystem::path& path);

// A folder of the account's own for its files: created with mode 0700 (and
// its missing parents, as make_private_dirs makes them), or reused when it
// already belongs to the account and nobody else may write in it (its read
// bits for others are then taken off). Refused when it is a symbolic link, is
// not a folder, belongs to another account or others may write in it:
// "The folder <dir> is not private to this user."
std::expected<void, std::string> make_own_private_dir(const std::filesystem::path& dir);

}  // namespace hl::platform
