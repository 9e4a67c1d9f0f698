#include "platform/ownership.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

// Account and group entries are read one at a time through the C library,
// whose enumeration of the account database is process-wide state.
std::mutex g_account_database;

// True when `gid` is the private group of account `uid`, as systems that
// give each user a group of their own (and a umask of 002) make it: it is
// the account's primary group, it lists no member but the account itself,
// and no other account has it as its primary group. Then a group-write bit
// lets nobody but the account write. A group that cannot be looked up is
// not one.
bool is_private_group(gid_t gid, uid_t uid) {
  std::lock_guard lock(g_account_database);
  std::vector<char> buf(16'384);
  passwd account{}, *found_account = nullptr;
  if (::getpwuid_r(uid, &account, buf.data(), buf.size(), &found_account) != 0 || found_account == nullptr ||
      account.pw_gid != gid)
    return false;
  const std::string name = account.pw_name;
  std::vector<char> group_buf(65'536);
  group entry{}, *found_group = nullptr;
  if (::getgrgid_r(gid, &entry, group_buf.data(), group_buf.size(), &found_group) != 0 || found_group == nullptr)
    return false;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
    if (name != *member) return false;
  bool alone = true;
  ::setpwent();
  for (;;) {
    passwd other{}, *next = nullptr;
    const int r = ::getpwent_r(&other, buf.data(), buf.size(), &next);
    if (r == ENOENT) break;
    // An entry that cannot be read might be the one that shares the group.
    if (r != 0 || next == nullptr) {
      alone = false;
      break;
    }
    if (other.pw_gid == gid && other.pw_uid != uid) alone = false;
  }
  ::endpwent();
  return alone;
}

// The account's own, and writable by nobody else: no write bit for others,
// and a group-write bit only for the account's private group.
bool is_own(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me || (st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || is_private_group(st.st_gid, me);
}

}  // namespace

std::uint32_t current_account() { return ::geteuid(); }

bool is_own_folder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && is_own(st);
}

std::expected<std::string, std::string> read_own_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected("The file " + path.string() + " could not be read: " + os_error_text(errno) + ".");
  struct stat st{};
  std::string text;
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode) || !is_own(st)) {
    error = "it belongs to another account, or other accounts may change it";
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
  if (!S_ISDIR(st.st_mode) || !is_own(st))
    return std::unexpected("The folder " + dir.string() + " is not private to this user.");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace hl::platform
