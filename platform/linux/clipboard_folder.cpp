#include "clipboard_places.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "temp_files.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kSequenceName = ".sequence";
// From this size on, an emptied format's bytes are freed beside (below it a
// thread costs about what freeing them does).
constexpr off_t kFreedBesideFrom = 1 << 20;
constexpr std::array<std::string_view, 4> kFormats = {kFormatUnicodeText, kFormatHtml, kFormatPng,
                                                     kFormatDibV5};

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

bool is_format_name(std::string_view name) {
  for (auto f : kFormats)
    if (f == name) return true;
  return false;
}

// A format name becomes a file name; names with a path separator or a leading
// dot (our own bookkeeping files) are not formats.
std::expected<fs::path, std::string> format_path(const fs::path& dir, std::string_view format) {
  if (format.empty() || format.front() == '.' || format.find('/') != std::string_view::npos ||
      format.find('\0') != std::string_view::npos)
    return std::unexpected("The clipboard format name \"" + std::string(format) + "\" is not usable.");
  return dir / format;
}

// Puts the written temp file in the target's place. An existing target is
// exchanged with it, then removed: ext4 writes a file out to disk at once when
// it is renamed over another (the change counter is replaced that way on every
// change, and waited most of a millisecond behind the formats' writes), while
// an exchange costs no flush. Where exchanging is not known, a plain rename.
bool put_in_place(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temp.c_str());  // the old bytes, now under the temp name
    return true;
  }
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

// A new file of exactly these bytes under a fresh one of our temporary names
// beside `path`, or none (and no file) on failure.
std::expected<fs::path, std::string> write_temp_file(const fs::path& path, ByteView data) {
  auto made = create_temp_beside(path);
  if (!made) return std::unexpected(os_error_text(made.error()));
  auto fail = [&](int err) {
    ::unlink(made->path.c_str());
    return std::unexpected(os_error_text(err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(made->fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (made->fd.close() != 0) return fail(errno);
  return std::move(made->path);
}

// Puts the file at `temp` in the target's place, or removes it on failure.
std::expected<void, std::string> move_in_place(const fs::path& temp, const fs::path& target) {
  if (!put_in_place(temp, target)) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

// Temp file and rename: a reader of the folder sees the old or the new bytes.
// No fsync: the clipboard does not outlive a crash on Windows either, and a
// clipboard write should cost no disk flush.
std::expected<void, std::string> replace_file(const fs::path& path, ByteView data) {
  auto temp = write_temp_file(path, data);
  if (!temp) return std::unexpected(temp.error());
  return move_in_place(*temp, path);
}

// Creates the folder when missing, private to the user: what the clipboard
// holds is often a password. The first use of a folder in a process removes
// what a crash left there (a format written ahead, one emptied away).
std::error_code ensure_folder(const fs::path& dir) {
  std::error_code ec;
  if (!make_missing_dirs(dir, fs::perms::owner_all)) {
    return fs::is_directory(dir, ec) ? std::make_error_code(std::errc::permission_denied)
                                     : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  static std::mutex mutex;
  static std::set<fs::path> swept;  // guarded by `mutex`, held only to look
  bool first = false;
  {
    std::lock_guard lock(mutex);
    first = swept.insert(dir).second;
  }
  if (first) (void)remove_temp_leftovers(dir);  // a file of this process in flight is kept
  return ec;
}

std::uint64_t read_sequence(const fs::path& dir) {
  std::ifstream in(dir / kSequenceName);
  std::uint64_t n = 0;
  if (in >> n) return n;
  return 0;
}

// One opening of the folder: its lock held for the opening's life.
class FolderOpening final : public ClipboardOpening {
 public:
  FolderOpening(fs::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  ~FolderOpening() override;
  std::expected<void, std::string> empty() override;
  std::expected<void, std::string> set(std::string_view format, ByteView data) override;
  std::expected<void, std::string> set(const PreparedFormat& prepared) override;
  bool available(std::string_view format) const override;
  std::expected<Bytes, ClipboardGetError> get_at_most(std::string_view format, std::uint64_t limit) const override;

 private:
  fs::path dir_;
  int lock_fd_ = -1;
  bool changed_ = false;
};

class InotifyWatch final : public ClipboardWatch {
 public:
  InotifyWatch(int inotify_fd, int stop_fd) : inotify_fd_(inotify_fd), stop_fd_(stop_fd) {}
  ~InotifyWatch() override {
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  int wait() override {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      if (stopped_.load()) return 0;
      std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents != 0 || stopped_.load()) return 0;
      ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return 0;
      }
      int notifications = 0;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return 0;
        std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        if (is_format_name(name) || name == kSequenceName) ++notifications;
      }
      if (notifications > 0) return notifications;
    }
  }

  void stop() override {
    stopped_.store(true);
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }

 private:
  int inotify_fd_;
  int stop_fd_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

fs::path clipboard_dir() {
  if (const char* v = std::getenv("HL_CLIPBOARD_DIR"); v != nullptr && *v != '\0') {
    fs::path p(v);
    if (p.is_absolute()) return p;
  }
  auto base = local_app_data_dir();
  if (!base) base = temp_dir();
  return base.value_or(fs::path("/tmp")) / "Harborlume" / "clipboard";
}

std::uint64_t clipboard_folder::sequence_number() { return read_sequence(clipboard_dir()); }

std::expected<std::unique_ptr<ClipboardOpening>, std::string> clipboard_folder::open() {
  fs::path dir = clipboard_dir();
  std::error_code ec = ensure_folder(dir);
  if (ec) return std::unexpected("The clipboard folder " + dir.string() + " cannot be created: " + ec.message() + ".");
  int fd = ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("The clipboard cannot be opened: " + os_error_text(errno) + ".");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(std::string("The clipboard is held open by another program."));
    return std::unexpected("The clipboard cannot be opened: " + os_error_text(err) + ".");
  }
  return std::make_unique<FolderOpening>(std::move(dir), fd);
}

FolderOpening::~FolderOpening() {
  if (lock_fd_ < 0) return;
  if (changed_) {
    std::string next = std::to_string(read_sequence(dir_) + 1);
    (void)replace_file(dir_ / kSequenceName, as_bytes(next));
  }
  ::close(lock_fd_);  // releases the lock
}

std::expected<void, std::string> FolderOpening::empty() {
  changed_ = true;
  // Each format leaves its name at once, renamed away and that name removed.
  // The bytes of a large one stay held by a descriptor, closed on a thread of
  // its own (freeing the megabytes of a picture takes most of a millisecond),
  // so that neither the setting that follows nor the close waits for them.
  std::vector<Fd> held;
  std::string failure;
  for (auto f : kFormats) {
    const fs::path path = dir_ / f;
    const fs::path hidden = temp_name_beside(path);
    if (::rename(path.c_str(), hidden.c_str()) != 0) {
      if (errno == ENOENT) continue;
      failure = "The clipboard cannot be emptied: " + std::system_category().message(errno) + ".";
      break;
    }
    Fd fd(::open(hidden.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st{};
    const bool large = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && st.st_size >= kFreedBesideFrom;
    ::unlink(hidden.c_str());
    if (large) held.push_back(std::move(fd));
  }
  if (!held.empty()) {
    try {
      std::thread([held = std::move(held)] {}).detach();  // the descriptors close as the thread ends
    } catch (const std::system_error&) {
      // No thread to be had: the descriptors close here.
    }
  }
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

std::expected<void, std::string> FolderOpening::set(std::string_view format, ByteView data) {
  auto path = format_path(dir_, format);
  if (!path) return std::unexpected(path.error());
  changed_ = true;
  auto r = replace_file(*path, data);
  if (!r) return std::unexpected("The clipboard format " + std::string(format) + " cannot be set: " + r.error() + ".");
  return {};
}

std::expected<void, std::string> FolderOpening::set(const PreparedFormat& prepared) {
  if (prepared.file().empty())
    return std::unexpected("The clipboard format " + prepared.format() + " was not prepared in the clipboard folder.");
  auto path = format_path(dir_, prepared.format());
  if (!path) return std::unexpected(path.error());
  changed_ = true;
  // A link of the prepared file goes in place, so that it is there to be set
  // again (a clipboard found busy is emptied and set anew).
  const fs::path link = temp_name_beside(*path);
  auto r = ::link(prepared.file().c_str(), link.c_str()) == 0 ? move_in_place(link, *path)
                                                              : std::unexpected(os_error_text(errno));
  if (!r)
    return std::unexpected("The clipboard format " + prepared.format() + " cannot be set: " + r.error() + ".");
  return {};
}

std::expected<PreparedFormat, std::string> prepare_in_folder(std::string_view format, ByteView data) {
  fs::path dir = clipboard_dir();
  if (std::error_code ec = ensure_folder(dir))
    return std::unexpected("The clipboard folder " + dir.string() + " cannot be created: " + ec.message() + ".");
  auto path = format_path(dir, format);
  if (!path) return std::unexpected(path.error());
  auto temp = write_temp_file(*path, data);
  if (!temp)
    return std::unexpected("The clipboard format " + std::string(format) + " cannot be prepared: " + temp.error() + ".");
  return PreparedFormat(std::string(format), std::move(*temp));
}

std::expected<PreparedFormat, std::string> reserve_in_folder(std::string_view format, std::uint64_t size) {
  fs::path dir = clipboard_dir();
  if (std::error_code ec = ensure_folder(dir))
    return std::unexpected("The clipboard folder " + dir.string() + " cannot be created: " + ec.message() + ".");
  auto path = format_path(dir, format);
  if (!path) return std::unexpected(path.error());
  auto failed = [&](int err) {
    return std::unexpected("The clipboard format " + std::string(format) + " cannot be prepared: " + os_error_text(err) +
                           ".");
  };
  auto made = create_temp_beside(*path);
  if (!made) return failed(made.error());
  int err = 0;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    err = EFBIG;
  else if (::ftruncate(made->fd.get(), static_cast<off_t>(size)) != 0 || made->fd.close() != 0)
    err = errno;
  if (err != 0) {
    ::unlink(made->path.c_str());
    return failed(err);
  }
  return PreparedFormat(std::string(format), std::move(made->path));
}

std::expected<void, std::string> write_in_folder(const PreparedFormat& reserved, std::uint64_t offset, ByteView data) {
  const fs::path& file = reserved.file();
  auto failed = [&](int err) {
    return std::unexpected("The clipboard format " + reserved.format() + " cannot be prepared: " + os_error_text(err) +
                           ".");
  };
  Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return failed(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset > size || data.size() > size - offset) return failed(EFBIG);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return failed(errno);
  return {};
}

bool FolderOpening::available(std::string_view format) const {
  auto path = format_path(dir_, format);
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

std::expected<Bytes, ClipboardGetError> FolderOpening::get_at_most(std::string_view format, std::uint64_t limit) const {
  auto path = format_path(dir_, format);
  if (!path) return std::unexpected(ClipboardGetError{path.error(), std::nullopt});
  auto unreadable = [&](int err) {
    return std::unexpected(ClipboardGetError{
        "The clipboard format " + std::string(format) + " cannot be read: " + os_error_text(err) + ".", std::nullopt});
  };
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::unexpected(ClipboardGetError{"The clipboard holds no " + std::string(format) + " data.", std::nullopt});
    return unreadable(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return unreadable(err);
  }
  const auto too_large = [&](std::uint64_t size) {
    return std::unexpected(ClipboardGetError{"The clipboard's " + std::string(format) + " data is " +
                                                 std::to_string(size) + " bytes, more than " + std::to_string(limit) + ".",
                                             size});
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) {
    ::close(fd);
    return too_large(size);
  }
  // Read into one buffer of the file's size; a file that grew meanwhile is
  // read on, still held to the limit.
  Bytes out(static_cast<std::size_t>(size));
  std::size_t got = 0;
  auto read_some = [&](std::uint8_t* at, std::size_t room) -> ssize_t {
    for (;;) {
      const ssize_t n = ::read(fd, at, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  while (got < out.size()) {
    const ssize_t n = read_some(out.data() + got, out.size() - got);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // Only a file read to its stat'd end can have grown since.
  std::array<std::uint8_t, 65536> more;
  while (got == size) {
    const ssize_t n = read_some(more.data(), more.size());
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return too_large(out.size() + static_cast<std::size_t>(n));
    }
    out.insert(out.end(), more.begin(), more.begin() + n);
  }
  ::close(fd);
  return out;
}

std::expected<std::unique_ptr<ClipboardWatch>, std::string> clipboard_folder::watch() {
  fs::path dir = clipboard_dir();
  std::error_code ec = ensure_folder(dir);
  if (ec) return std::unexpected("The clipboard folder " + dir.string() + " cannot be created: " + ec.message() + ".");
  int ifd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) return std::unexpected("The clipboard cannot be watched: " + os_error_text(errno) + ".");
  if (::inotify_add_watch(ifd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                                IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    int err = errno;
    ::close(ifd);
    return std::unexpected("The clipboard cannot be watched: " + os_error_text(err) + ".");
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int err = errno;
    ::close(ifd);
    return std::unexpected("The clipboard cannot be watched: " + os_error_text(err) + ".");
  }
  return std::make_unique<InotifyWatch>(ifd, efd);
}

}  // namespace hl::platform
