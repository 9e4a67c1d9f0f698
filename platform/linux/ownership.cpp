#include "platform/ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

bool is_own(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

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
    error = "it is not this user's own";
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
