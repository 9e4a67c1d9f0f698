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

// Writes all of data at offset into `fd`, in pieces the page cache takes
// well (and as the test hook on writes has it fail).
std::expected<void, std::string> write_all_at(int fd, std::uint64_t offset, ByteView data) {
  if (write_fails_for_testing()) {
    // As a disk that fills up midway: the first half is written, then the error.
    (void)::pwrite(fd, data.data(), data.size() / 2, static_cast<off_t>(offset));
    return os_error(ENOSPC);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(kLargestWrite, data.size() - done);
    const ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Copies every byte of `src` into the file open as `dst` and flushes it.
std::expected<void, std::string> copy_content(OpenFile& src, int dst) {
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::uint64_t at = 0;
  while (true) {
    auto n = src.read_at(at, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = write_all_at(dst, at, ByteView(buf.data(), *n)); !w) return w;
    at += *n;
  }
  if (::fdatasync(dst) != 0) return os_error(errno);
  return {};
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

// Whether `name` in the folder still is the file open as `fd` (and no link
// another account put in its place).
bool still_ours(int folder_fd, const std::string& name, int fd) {
  struct stat named{}, opened{};
  return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         S_ISREG(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The copy to another drive, staged in the folder it lands in and open as
// `fd` from its creation to its last step: the bytes go only through that
// descriptor, never through a name, so that a name swapped meanwhile for a
// link (by another account that may write the folder) never leads them into
// the link's target.
class StagedCopy {
 public:
  StagedCopy(Fd folder, TempFile file) : folder_(std::move(folder)), file_(std::move(file)) {}
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() { drop_name(); }

  int fd() const { return file_.fd.get(); }

  // Gives the copy the name `to` (in the staging folder), never replacing.
  std::expected<void, MoveError> name(const fs::path& to) {
    const std::string name = to.filename().string();
    if (!g_refuse_links.load()) {
      int rc = -1;
      if (can_name_unnamed_files()) {
        // The descriptor's own link under /proc names the file it holds,
        // whatever its name is now (linking the descriptor itself,
        // AT_EMPTY_PATH, is for privileged callers only).
        const std::string self = "/proc/self/fd/" + std::to_string(fd());
        rc = ::linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
      } else if (!temp_name().empty() && still_ours(folder_.get(), temp_name(), fd())) {
        rc = ::linkat(folder_.get(), temp_name().c_str(), folder_.get(), name.c_str(), 0);
        if (rc == 0 && !still_ours(folder_.get(), name, fd())) return undo(name);
      } else {
        errno = ENOENT;
      }
      if (rc == 0) {
        drop_name();
        return {};
      }
      if (const int err = errno; !links_unsupported(err) || temp_name().empty()) return move_failure(err);
    }
    if (temp_name().empty()) return move_error(MoveRefusal::failed, EOPNOTSUPP);
    if (!g_refuse_no_replace_rename.load()) {
      if (!still_ours(folder_.get(), temp_name(), fd())) return move_error(MoveRefusal::failed, ENOENT);
      if (::renameat2(folder_.get(), temp_name().c_str(), folder_.get(), name.c_str(), RENAME_NOREPLACE) == 0)
        return renamed(name);
      if (const int err = errno; !no_replace_rename_unsupported(err)) return move_failure(err);
    }
    // The name claimed by an exclusive create, then the copy renamed over
    // that empty claim of ours: between the two the name shows an empty file.
    const int claim = ::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (claim < 0) return move_failure(errno);
    ::close(claim);
    if (!still_ours(folder_.get(), temp_name(), fd()) ||
        ::renameat(folder_.get(), temp_name().c_str(), folder_.get(), name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(folder_.get(), name.c_str(), 0);
      return move_error(MoveRefusal::failed, err ? err : ENOENT);
    }
    return renamed(name);
  }

 private:
  std::string temp_name() const { return file_.path.filename().string(); }

  // The copy went from its hidden name to `name`, unless what was renamed is
  // something put in its place between the look and the rename: that goes
  // again, and the move fails.
  std::expected<void, MoveError> renamed(const std::string& name) {
    if (!still_ours(folder_.get(), name, fd())) return undo(name);
    file_.path.clear();
    return {};
  }

  std::expected<void, MoveError> undo(const std::string& name) {
    ::unlinkat(folder_.get(), name.c_str(), 0);
    return move_error(MoveRefusal::failed, ENOENT);
  }

  // The hidden name goes, if it still is ours; an unnamed file goes with its descriptor.
  void drop_name() {
    if (!file_.path.empty() && still_ours(folder_.get(), temp_name(), fd()))
      ::unlinkat(folder_.get(), temp_name().c_str(), 0);
    file_.path.clear();
  }

  Fd folder_;
  TempFile file_;
};

// Copies `from` once into a file of the folder the names land in (so that
// naming it never crosses file systems, also where that folder is a drive
// mounted inside another): one without a name where the file system has
// them, else one of our hidden temporary names. The copy is flushed and only
// then given the names in turn, so that a crash midway leaves nothing under
// any of them. What a crash left in that folder before goes first. The copy
// keeps the file's permissions, as a move does. The staged file is gone
// afterwards whatever happened; `from` goes once the copy has its name, and
// is left whole on failure.
std::expected<fs::path, MoveError> copy_into_first_free_name(const fs::path& from, const NameToTry& names) {
  const std::optional<fs::path> first = names(0);
  if (!first) return move_error(MoveRefusal::target_exists, EEXIST);
  auto src = OpenFile::open_for_reading(from);
  if (!src) return std::unexpected(MoveError{MoveRefusal::failed, src.error()});
  const fs::path folder = first->has_parent_path() ? first->parent_path() : fs::path(".");
  Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return move_error(MoveRefusal::failed, errno);
  (void)remove_temp_leftovers(folder);
  // A file system without hard links has no files without a name either (FAT).
  auto made = create_temp_in(folder_fd.get(), *first,
                             g_refuse_links.load() || !can_name_unnamed_files() ? TempForm::named
                                                                                : TempForm::unnamed_if_can);
  if (!made) return move_error(MoveRefusal::failed, made.error());
  StagedCopy staged(std::move(folder_fd), std::move(*made));
  struct stat st{};
  if (::stat(from.c_str(), &st) == 0) (void)::fchmod(staged.fd(), st.st_mode & 07777);
  if (auto copied = copy_content(*src, staged.fd()); !copied)
    return std::unexpected(MoveError{MoveRefusal::failed, copied.error()});
  for (std::uint64_t n = 0;; ++n) {
    const std::optional<fs::path> to = n == 0 ? first : names(n);
    if (!to) return move_error(MoveRefusal::target_exists, EEXIST);
    // Every name lies in the staging folder.
    if (to->parent_path() != first->parent_path()) return move_error(MoveRefusal::failed, EXDEV);
    auto placed = staged.name(*to);
    if (placed) {
      ::unlink(from.c_str());
      return *to;
    }
    if (placed.error().kind != MoveRefusal::target_exists) return std::unexpected(placed.error());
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
  auto made = create_temp_beside(folder / "unnamed", TempForm::unnamed_only, 0644);
  if (!made) return os_error(made.error());
  return OpenFile(made->fd.release());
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
  return write_all_at(fd_, offset, data);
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

std::expected<void, std::string> probe_writable(const fs::path& folder) {
  auto made = create_temp_beside(folder / "harborlume-write-test", TempForm::unnamed_if_can);
  if (!made) return os_error(made.error());
  auto written = write_all_at(made->fd.get(), 0, ByteView(reinterpret_cast<const std::uint8_t*>("ok"), 2));
  if (!made->path.empty()) ::unlink(made->path.c_str());
  return written;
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
