#include "platform/ownership.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::optional<AccountEntry> account_entry(uid_t uid) {
  std::vector<char> buf(16'384);
  passwd account{}, *found = nullptr;
  if (::getpwuid_r(uid, &account, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return AccountEntry{account.pw_name, account.pw_gid};
}

// The accounts other than `except` whose primary group is `gid`, of those the
// system lists. The listing's position is one per process, so one listing
// runs at a time.
std::vector<std::string> accounts_with_primary_group(gid_t gid, uid_t except) {
  static std::mutex listing;
  std::lock_guard lock(listing);
  std::vector<std::string> out;
  std::vector<char> buf(16'384);
  ::setpwent();
  for (;;) {
    passwd account{}, *found = nullptr;
    const int err = ::getpwent_r(&account, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) break;
    if (account.pw_gid == gid && account.pw_uid != except) out.emplace_back(account.pw_name);
  }
  ::endpwent();
  return out;
}

std::optional<GroupEntry> group_entry(gid_t gid, uid_t owner) {
  std::vector<char> buf(65'536);
  group entry{}, *found = nullptr;
  if (::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  GroupEntry out{entry.gr_gid, entry.gr_name, {}, {}};
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) out.members.emplace_back(*member);
  out.primary_of = accounts_with_primary_group(gid, owner);
  return out;
}

// Why the file or folder is not held by one of the accounts `owners`, or is
// writable by anyone but the account holding it; none when it is neither. A
// group-write bit is allowed only for the holding account's private group.
std::optional<std::string> not_held_reason(const struct stat& st, std::initializer_list<uid_t> owners) {
  if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) return "it belongs to another account";
  if ((st.st_mode & S_IWOTH) != 0) return "other accounts may change it";
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  const auto group = group_entry(st.st_gid, st.st_uid);
  if (auto why = group_not_private_reason(account_entry(st.st_uid), st.st_gid, group))
    return "its group may change it, and " + *why;
  return std::nullopt;
}

// The same for this account's own files and folders.
std::optional<std::string> not_own_reason(const struct stat& st) { return not_held_reason(st, {::geteuid()}); }

}  // namespace

std::vector<std::string> other_accounts_with_primary_group(std::uint32_t gid, std::uint32_t except) {
  return accounts_with_primary_group(gid, except);
}

std::uint32_t current_account() { return ::geteuid(); }

std::optional<std::string> group_not_private_reason(const std::optional<AccountEntry>& account, std::uint32_t gid,
                                                    const std::optional<GroupEntry>& group) {
  const std::string named = group ? "the group \"" + group->name + "\"" : "the group " + std::to_string(gid);
  if (!account) return "your account can't be looked up to tell whether " + named + " is yours alone";
  if (account->primary_group != gid) return named + " is not your primary group";
  if (!group) return named + " can't be looked up";
  if (group->name != account->name) return named + " does not carry your name";
  if (!group->members.empty()) return named + " lists members";
  if (!group->primary_of.empty()) return named + " is the primary group of another account too (" + group->primary_of.front() + ")";
  return std::nullopt;
}

bool is_own_folder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && !not_own_reason(st);
}

std::expected<std::string, std::string> read_own_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected("The file " + path.string() + " could not be read: " + os_error_text(errno) + ".");
  struct stat st{};
  std::string text;
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
  } else if (auto why = not_own_reason(st)) {
    error = *why;
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = os_error_text(errno);
        break;
      }
    }
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected("The file " + path.string() + " could not be read: " + error + ".");
  return text;
}

std::expected<void, std::string> make_own_private_dir(const fs::path& dir) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(dir, ec));
  if (!existed) {
    if (auto made = make_private_dirs(dir); !made) return made;
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  // A folder found in place is used only when it is the account's own and
  // nobody else could have put anything in it: another account may have made
  // it first to read or swap what the program puts there.
  if (!S_ISDIR(st.st_mode) || not_own_reason(st))
    return std::unexpected("The folder " + dir.string() + " is not private to this user.");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<HeldFile, std::string> open_program_file(const fs::path& file, std::uint32_t owner) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return std::unexpected("the file " + file.string() + " could not be opened: " + os_error_text(ec.value()));
  // From the root down: a folder nobody else may change keeps its entries,
  // and so every folder below it, as they were checked.
  std::vector<fs::path> folders;
  for (fs::path dir = real.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    folders.push_back(dir);
    if (dir == dir.root_path()) break;
  }
  for (auto dir = folders.rbegin(); dir != folders.rend(); ++dir) {
    struct stat st{};
    if (::lstat(dir->c_str(), &st) != 0)
      return std::unexpected("the folder " + dir->string() + " could not be examined: " + os_error_text(errno));
    // A sticky folder of root's (/tmp) lets nobody rename or remove another
    // account's entries, so the folder of ours below it stays as checked.
    const bool sticky_roots = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    std::optional<std::string> why = !S_ISDIR(st.st_mode) ? "it is not a folder"
                                      : sticky_roots      ? std::nullopt
                                                          : not_held_reason(st, {0, owner});
    if (why) return std::unexpected("the folder " + dir->string() + " was refused: " + *why);
  }
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected("the file " + real.string() + " could not be opened: " + os_error_text(errno));
  HeldFile held = HeldFile::adopt(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("the file " + real.string() + " could not be examined: " + os_error_text(errno));
  std::optional<std::string> why = S_ISREG(st.st_mode) ? not_held_reason(st, {0, owner}) : "it is not a regular file";
  if (why) return std::unexpected("the file " + real.string() + " was refused: " + *why);
  return held;
}

}  // namespace hl::platform
