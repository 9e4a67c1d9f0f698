/*
 * Replaces, appends to, reads and sets aside files and makes folders, with failures mostly handed
 * back as the system's error text and number. A replacement is built in a temporary file beside
 * its target and goes through mode, write, sync, close and rename in that order, so a failure
 * before the rename leaves the old file in place. Both whole-file readers open through one helper
 * and read until the system reports the end, using the size only as a hint. The one piece of
 * shared state is a process-wide countdown that lets tests fail a chosen step of a replacement.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

#include "fd.hpp"
#include "large_pages.hpp"
#include "temp_files.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// Zero means no fault is pending; a positive value is the number of steps left up to and including
// the one that fails.
std::atomic<int> g_fail_countdown{0};

// One counted step of write_file_atomic: true when the injected fault fires.
bool injected_fault() {
  // The compare-and-swap loop lets each count be taken by one caller even across threads. Armed
  // with 2, the first step lowers it to 1 and goes on, the second lowers it to 0 and fails, and
  // later steps run normally.
  int current = g_fail_countdown.load();
  while (current > 0) {
    if (g_fail_countdown.compare_exchange_weak(current, current - 1)) return current == 1;
  }
  return false;
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::unexpected<std::string> os_error(int err) { return std::unexpected(os_error_text(err)); }

// Opens a fresh temporary file of the scheme beside the target (made 0600).
Fd open_temp(const fs::path& target, fs::path& temp_out) {
  auto made = create_temp_beside(target);
  if (!made) {
    // The error travels in errno, so the caller must read it before making another system call.
    errno = made.error();
    return Fd(-1);
  }
  temp_out = std::move(made->path);
  return std::move(made->fd);
}

void fsync_parent(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare name such as "notes" has an empty parent, which stands for the current folder.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the new content is already in place
  ::close(fd);
}

std::expected<void, std::string> write_temp_and_rename(const fs::path& path, ByteView data,
                                                       const AtomicWriteOptions& options) {
  // A new file is the user's alone unless the caller asks otherwise; a file
  // replaced keeps its mode, never with write for group or others.
  mode_t mode = 0600;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode) & 07777;
  } else {
    struct stat st{};
    // An existing file of mode 0666 is replaced by one of 0644; the set-id and sticky bits pass
    // the mask.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07755;
  }

  fs::path temp;
  if (injected_fault()) return os_error(EIO);
  Fd fd(open_temp(path, temp));
  if (fd.get() < 0) return os_error(errno);

  // Usable only once the temporary file exists. The error arrives by value, so removing the file
  // cannot overwrite it through errno.
  auto fail = [&](int err) -> std::unexpected<std::string> {
    int saved = err;
    std::error_code ignored;
    fs::remove(temp, ignored);
    return os_error(saved);
  };

  // The temporary file is made 0600; the file gets its own mode before any byte.
  if (injected_fault()) return fail(EIO);
  // Unlike a mode given to open, this one is not narrowed by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    if (injected_fault()) return fail(EIO);
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take only part of the data, so the next one starts where this one stopped.
    done += static_cast<std::size_t>(n);
  }
  if (injected_fault()) return fail(EIO);
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file whose content never arrived.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (injected_fault()) return fail(EIO);
  // Closed explicitly so that an error reported only at close still prevents the rename.
  if (fd.close() != 0) return fail(errno);
  if (injected_fault()) return fail(EIO);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  fsync_parent(path);
  return {};
}

}  // namespace

void fail_nth_file_step_for_testing(int n) { g_fail_countdown.store(n < 0 ? 0 : n); }

std::expected<void, std::string> write_file_atomic(const fs::path& path, ByteView data,
                                                   const AtomicWriteOptions& options) {
  return write_temp_and_rename(path, data, options);
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view data,
                                                   const AtomicWriteOptions& options) {
  return write_temp_and_rename(path, as_bytes(data), options);
}

std::expected<void, std::string> append_file_synced(const fs::path& path, std::string_view data) {
  // A symbolic link as the last part of the path is refused, and the mode counts only when the
  // file is created.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return os_error(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes appended before the failure stay in the file; nothing is rolled back.
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

namespace {

// A file opened to be read whole, with the size the system gives ahead (0
// when it gives none, as for a file of /proc); a folder is refused.
struct OpenedWhole {
  Fd fd;
  std::size_t size;
};

std::expected<OpenedWhole, std::string> open_whole(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // Opening a folder for reading succeeds on Linux, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  return OpenedWhole{std::move(fd), S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0};
}

}  // namespace

std::expected<Bytes, std::string> read_file(const fs::path& path) {
  auto opened = open_whole(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd& fd = opened->fd;
  Bytes out;
  out.reserve(opened->size);
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  // What this held goes with `other`.
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

FileBytes::~FileBytes() {
  // Unmaps the whole mapping, which is usually longer than the bytes read into it.
  if (data_) ::munmap(data_, capacity_);
}

std::expected<FileBytes, std::string> read_file_once(const fs::path& path) {
  auto opened = open_whole(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd& fd = opened->fd;
  FileBytes out;
  // Room for the size the file has now, and one page more, so that reaching
  // its end needs no second mapping; a file that grows meanwhile gets more.
  // A large file gets whole units of 2 MiB, made present at once.
  std::size_t want = opened->size + 4096;
  // The mask rounds up and relies on the unit being a power of two: a 3 MiB file asks for 3 MiB
  // and 4096 bytes, and gets 4 MiB.
  if (want >= kLargePage) want = (want + kLargePage - 1) & ~(kLargePage - 1);
  for (;;) {
    // Room must be made before reading, because a read of zero bytes returns 0 and would pass for
    // the end of the file.
    if (out.size_ == out.capacity_) {
      void* grown = out.data_ ? ::mremap(out.data_, out.capacity_, want, MREMAP_MAYMOVE)
                              : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // A failed remap leaves the old mapping valid, and the destructor of `out` releases it.
      if (grown == MAP_FAILED) return os_error(errno);
      if (!out.data_) make_present_at_once(grown, want);
      out.data_ = static_cast<char*>(grown);
      out.capacity_ = want;
      want *= 2;
    }
    const ssize_t n = ::read(fd.get(), out.data_ + out.size_, out.capacity_ - out.size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.size_ += static_cast<std::size_t>(n);
  }
  return out;
}

// Existing folders are left as they are (the parents of our folders are the user's).
std::expected<void, std::string> make_missing_dirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  // The link itself is looked at, so a dangling one counts as existing and then fails as not a
  // folder.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    if (!fs::is_directory(dir, ec)) return os_error(ENOTDIR);
    return {};
  }
  const fs::path parent = dir.parent_path();
  // The recursion ends at an empty parent for a relative path, or at the root, which is its own
  // parent.
  if (!parent.empty() && parent != dir) {
    if (auto made = make_missing_dirs(parent, mode); !made) return made;
  }
  // Another process may have made the folder since the check, and a path with a trailing slash was
  // already made as its own parent.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  if (auto made = make_missing_dirs(dir, fs::perms::owner_all); !made) return made;
  std::error_code ec;
  // Checked again because the step above accepts any existing entry, which could be a file.
  if (!fs::is_directory(dir, ec)) return os_error(ENOTDIR);
  return {};
}

std::expected<void, std::string> make_dirs_with_mode(const fs::path& dir, fs::perms mode) {
  const auto bits = static_cast<mode_t>(mode) & 0777;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec)))
    if (auto made = make_missing_dirs(dir, mode); !made) return made;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // Permissions are only ever taken away, and only from a folder this user owns: with 0700 asked
  // for, 0755 becomes 0700 while 0500 stays.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777 & ~bits) != 0) {
    if (::chmod(dir.c_str(), st.st_mode & (07000 | bits)) != 0) return os_error(errno);
  }
  return {};
}

std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  return make_dirs_with_mode(dir, fs::perms::owner_all);
}

std::optional<fs::path> move_aside_unreadable(const fs::path& path) {
  struct stat st{};
  // Does not follow links, so a link is itself moved aside, even a dangling one.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);

  fs::path base = path;
  base += std::string(".unreadable-") + stamp;
  for (int n = 1; n < 1000; ++n) {
    fs::path target = base;
    // The first try has no number; names taken within the same second lead to "-2", "-3" and so on
    // up to "-999".
    if (n > 1) target += "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // The file system cannot refuse to replace; check, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) return target;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hl::platform
