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
#include <optional>
#include <string>
#include <vector>

#include "platform/held_file.hpp"

namespace hl::platform {

// The account this process runs as (its effective user id).
std::uint32_t current_account();

// What the private-group rule reads of an account's and a group's entries.
struct AccountEntry {
  std::string name;
  std::uint32_t primary_group = 0;
};
struct GroupEntry {
  std::uint32_t gid = 0;
  std::string name;
  std::vector<std::string> members;
  // The other accounts whose primary group it is: they are in the group as
  // much as its listed members, though the group's entry does not name them.
  std::vector<std::string> primary_of;
};
// Whether group `gid` (its entry `group`, none when it has none) is the
// private group of the account `account` (none when it has no entry), so
// that its write bit lets nobody else write: the account's primary group,
// carrying the account's name, listing no members and the primary group of
// no other account the system lists. Directory services (SSSD, LDAP) list
// few of their accounts, so the search cannot show that no other account has
// the group; it finds those a local account (the usual way to share one)
// gives it. None when it is private; otherwise why not, the end of a
// sentence ("the group \"staff\" does not carry your name").
// The accounts the system lists, other than `except`, whose primary group is
// `gid` (what GroupEntry::primary_of holds).
std::vector<std::string> other_accounts_with_primary_group(std::uint32_t gid, std::uint32_t except);

std::optional<std::string> group_not_private_reason(const std::optional<AccountEntry>& account, std::uint32_t gid,
                                                    const std::optional<GroupEntry>& group);

// True when `dir` is a folder (not a symbolic link) that belongs to this
// account and in which no other account may create, rename or remove entries.
// A group-write bit is no hindrance when the group is the account's private
// group (group_not_private_reason: folders made under a umask of 002 on
// systems that give each user such a group).
bool is_own_folder(const std::filesystem::path& dir);

// Reads a regular file (not a symbolic link) that belongs to this account and
// that no other account may write (as for folders above). The check is made
// on the open file, so the text read is the text of the file checked. The
// error is a whole sentence that says why ("The file <path> could not be
// read: its group may change it, and the group \"staff\" does not carry your
// name.").
std::expected<std::string, std::string> read_own_file(const std::filesystem::path& path);

// A folder of the account's own for its files: created with mode 0700 (and
// its missing parents, as make_private_dirs makes them), or reused when it
// already belongs to the account and nobody else may write in it (its read
// bits for others are then taken off). Refused when it is a symbolic link, is
// not a folder, belongs to another account or others may write in it:
// "The folder <dir> is not private to this user."
std::expected<void, std::string> make_own_private_dir(const std::filesystem::path& dir);

// Opens a file that is to run as a part of the program (a module it loads):
// the file, and every folder on its real path from the root down, must belong
// to root or to `owner` (the account that owns the program file), and nobody
// else may change them (a group-write bit only for the owning account's
// private group). A world-writable folder on the way (the shared /tmp) is
// refused too: another account could have made the folders below it. The
// file is checked as it is held open, so what is loaded through
// exec_path() is the file checked. The error is the end of a sentence that
// names what was refused ("the folder /tmp may be changed by other accounts").
std::expected<HeldFile, std::string> open_program_file(const std::filesystem::path& file, std::uint32_t owner);

}  // namespace hl::platform
