#include "platform/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "temp_files.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_force_cross_device{false};
std::atomic<bool> g_refuse_links{false};
std::atomic<bool> g_refuse_no_replace_rename{false};

// The folder that stands for a file system mounted there, in tests.
struct TestMount {
  std::mutex mutex;
  fs::path folder;  // guarded by `mutex`; empty: none
};
TestMount& test_mount() {
  static TestMount m;
  return m;
}
std::atomic<bool> g_test_mount_set{false};

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  auto f = folder.begin();
  for (auto q = p.begin(); f != folder.end(); ++f, ++q)
    if (q == p.end() || *q != *f) return false;
  return true;
}

// True, with errno set as the system sets it, when the test mount lies
// between the two paths.
bool crosses_test_mount(const fs::path& from, const fs::path& to) {
  if (!g_test_mount_set.load()) return false;
  TestMount& m = test_mount();
  std::lock_guard lock(m.mutex);
  if (m.folder.empty() || inside(from, m.folder) == inside(to, m.folder)) return false;
  errno = EXDEV;
  return true;
}

// The test hook on writes, and the number of writes since it was set.
struct WriteHook {
  std::mutex mutex;
  WriteFault fault;
  std::uint64_t writes = 0;
};
WriteHook& write_hook() {
  static WriteHook h;
  return h;
}
std::atomic<bool> g_write_hook_set{false};

// The hook's word on the next write: true when it is to fail midway.
bool write_fails_for_testing() {
  if (!g_write_hook_set.load()) return false;
  WriteHook& h = write_hook();
  std::lock_guard lock(h.mutex);
  return h.fault && !h.fault(++h.writes);
}

// The most one write call hands the page cache. For a larger write it takes
// pages of up to 2 MiB, and a virtual machine that gives its free memory back
// to the host (free page reporting) gives back exactly such 2 MiB blocks: the
// first touch of each then waits for the host to supply it again. 1 GiB
// written in 2 MiB calls took 1.3-2.7 s of system time there, in 256 KiB
// calls 0.14-0.25 s, as fast as on memory just used.
constexpr std::size_t kLargestWrite = std::size_t{256} << 10;

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::unexpected<std::string> os_error(int err) { return std::unexpected(os_error_text(err)); }

std::unexpected<MoveError> move_error(MoveRefusal kind, int err) {
  return std::unexpected(MoveError{kind, os_error_text(err)});
}

std::unexpected<MoveError> move_failure(int err) {
  return move_error(err == EEXIST ? MoveRefusal::target_exists : MoveRefusal::failed, err);
}

// The system calls of a move, with what the test hooks make a file system refuse.
int link_file(const fs::path& from, const fs::path& to) {
  if (crosses_test_mount(from, to)) return -1;
  if (g_refuse_links.load()) {
    errno = EPERM;  // as FAT and exFAT answer
    return -1;
  }
  return ::link(from.c_str(), to.c_str());
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (crosses_test_mount(from, to)) return -1;
  if (g_refuse_no_replace_rename.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// A file system that has no hard links says so with one of these.
int rename_file(const fs::path& from, const fs::path& to) {
  if (crosses_test_mount(from, to)) return -1;
  return ::rename(from.c_str(), to.c_str());
}

bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }
bool no_replace_rename_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Copies every byte of `src` into `dst` and flushes it.
std::expected<void, std::string> copy_content(OpenFile& src, OpenFile& dst) {
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::uint64_t at = 0;
  while (true) {
    auto n = src.read_at(at, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = dst.write_at(at, ByteView(buf.data(), *n)); !w) return w;
    at += *n;
  }
  return dst.sync();
}

// The last way to give a whole file on the file system of `to` its name
// without replacing: the name claimed by an exclusive create, then the file
// renamed over that empty claim of ours. `to` never shows part of the file:
// between the two steps it is empty (a crash there leaves it so, and `from`
// whole). On failure the claim is removed again and `from` is left as it was.
std::expected<void, MoveError> claim_and_rename(const fs::path& from, const fs::path& to) {
  const int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (claim < 0) return move_failure(errno);
  ::close(claim);
  if (rename_file(from, to) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return move_error(MoveRefusal::failed, err);
  }
  return {};
}

// Puts `from`, a whole file on the file system of `to`, at `to` without ever
// replacing what is there, by the first way the file system offers: a hard
// link, a no-replace rename (FAT, exFAT and many shares have no links), a
// claim of the name and a rename over it. `from` is gone on success.
// `try_rename` is false when the no-replace rename is known to be missing.
std::expected<void, MoveError> place_without_replacing(const fs::path& from, const fs::path& to, bool try_rename) {
  if (link_file(from, to) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (const int err = errno; !links_unsupported(err)) return move_failure(err);
  if (try_rename) {
    if (rename_no_replace(from, to) == 0) return {};
    if (const int err = errno; !no_replace_rename_unsupported(err)) return move_failure(err);
  }
  return claim_and_rename(from, to);
}

// Copies `from` once into one of our hidden temporary files beside the first
// name (in the folder the names land in, so that naming it never crosses file
// systems, also where that folder is a drive mounted inside another), flushes
// it, and only then gives it the names in turn, so that a crash midway leaves
// nothing under any of them. What a crash left in that folder before goes
// first. The copy keeps the file's permissions, as a move does. The hidden
// file is gone afterwards whatever happened; `from` goes once the copy has
// its name, and is left whole on failure.
std::expected<fs::path, MoveError> copy_into_first_free_name(const fs::path& from, const NameToTry& names) {
  const std::optional<fs::path> first = names(0);
  if (!first) return move_error(MoveRefusal::target_exists, EEXIST);
  auto src = OpenFile::open_for_reading(from);
  if (!src) return std::unexpected(MoveError{MoveRefusal::failed, src.error()});
  const fs::path folder = first->has_parent_path() ? first->parent_path() : fs::path(".");
  (void)remove_temp_leftovers(folder);
  auto made = create_temp_beside(*first);
  if (!made) return move_error(MoveRefusal::failed, made.error());
  const fs::path temp = std::move(made->path);
  struct stat st{};
  if (::stat(from.c_str(), &st) == 0) (void)::fchmod(made->fd.get(), st.st_mode & 07777);
  made->fd.close();
  auto dst = OpenFile::open_for_writing(temp, false);
  std::expected<void, std::string> copied = dst ? copy_content(*src, *dst) : std::unexpected(dst.error());
  if (dst) dst->close();
  if (!copied) {
    ::unlink(temp.c_str());
    return std::unexpected(MoveError{MoveRefusal::failed, copied.error()});
  }
  for (std::uint64_t n = 0;; ++n) {
    const std::optional<fs::path> to = n == 0 ? first : names(n);
    std::expected<void, MoveError> placed =
        to ? place_without_replacing(temp, *to, true)
           : std::unexpected(MoveError{MoveRefusal::target_exists, os_error_text(EEXIST)});
    if (placed) {
      ::unlink(from.c_str());
      return *to;
    }
    if (placed.error().kind != MoveRefusal::target_exists || !to) {
      ::unlink(temp.c_str());
      return std::unexpected(placed.error());
    }
  }
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<OpenFile, std::string> OpenFile::open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return OpenFile(fd);
}

std::expected<OpenFile, std::string> OpenFile::open_for_writing(const fs::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return os_error(errno);
  return OpenFile(fd);
}

std::expected<OpenFile, std::string> OpenFile::create_unnamed(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  return OpenFile(fd);
}

std::expected<void, MoveError> OpenFile::give_name(const fs::path& path) {
  // The descriptor's own link under /proc names the file: linking the
  // descriptor itself (AT_EMPTY_PATH) is for privileged callers only.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return move_failure(errno);
  return {};
}

std::expected<std::size_t, std::string> OpenFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<void, std::string> OpenFile::write_at(std::uint64_t offset, ByteView data) {
  if (write_fails_for_testing()) {
    // As a disk that fills up midway: the first half is written, then the error.
    (void)::pwrite(fd_, data.data(), data.size() / 2, static_cast<off_t>(offset));
    return os_error(ENOSPC);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(kLargestWrite, data.size() - done);
    const ssize_t n = ::pwrite(fd_, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> OpenFile::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::string> OpenFile::set_length_reserved(std::uint64_t length) {
  if (auto cut = set_length(length); !cut) return cut;
  if (length == 0) return {};
  const int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
  if (rc == 0 || rc == EOPNOTSUPP || rc == EINVAL) return {};
  return os_error(rc);
}

std::expected<void, std::string> OpenFile::sync() {
  if (::fdatasync(fd_) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::string> OpenFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
    return os_error(errno);
  return {};
}

std::expected<fs::path, MoveError> move_to_first_free_name(const fs::path& from, const NameToTry& names) {
  if (!g_force_cross_device.load()) {
    for (std::uint64_t n = 0;; ++n) {
      const std::optional<fs::path> to = names(n);
      if (!to) return move_error(MoveRefusal::target_exists, EEXIST);
      std::expected<void, MoveError> placed;
      if (rename_no_replace(from, *to) != 0) {
        const int err = errno;
        if (err == EXDEV) break;
        // A file system without the no-replace rename: the other ways, in order.
        if (no_replace_rename_unsupported(err)) placed = place_without_replacing(from, *to, false);
        else placed = move_failure(err);
      }
      if (placed) return *to;
      if (placed.error().kind != MoveRefusal::target_exists) return std::unexpected(placed.error());
    }
  }
  return copy_into_first_free_name(from, names);
}

std::expected<void, MoveError> move_file_no_replace(const fs::path& from, const fs::path& to) {
  auto moved = move_to_first_free_name(
      from, [&](std::uint64_t n) { return n == 0 ? std::optional<fs::path>(to) : std::nullopt; });
  if (!moved) return std::unexpected(moved.error());
  return {};
}

void force_cross_device_moves_for_testing(bool on) { g_force_cross_device.store(on); }

void mount_for_testing(const fs::path& folder) {
  TestMount& m = test_mount();
  std::lock_guard lock(m.mutex);
  m.folder = folder.lexically_normal();
  if (!m.folder.has_filename()) m.folder = m.folder.parent_path();  // "a/b/" is "a/b"
  g_test_mount_set.store(!folder.empty());
}

void refuse_for_testing(MoveSupport support) {
  g_refuse_links.store(!support.hard_links);
  g_refuse_no_replace_rename.store(!support.no_replace_rename);
}

void set_write_fault_for_testing(WriteFault fault) {
  WriteHook& h = write_hook();
  std::lock_guard lock(h.mutex);
  g_write_hook_set.store(static_cast<bool>(fault));
  h.fault = std::move(fault);
  h.writes = 0;
}

std::expected<DiskSpace, std::string> disk_space(const fs::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return os_error(errno);
  struct stat where{};
  if (::stat(path.c_str(), &where) != 0) return os_error(errno);
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize, static_cast<std::uint64_t>(where.st_dev)};
}

}  // namespace hl::platform
