#include "temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kRandomDigits = 16;
// Copies to another drive were named ".hl-partial-<pid>-<random>" before, and
// ".hl-partial-<random>" before that.
constexpr std::string_view kEarlierCopyMark = ".hl-partial-";
constexpr std::size_t kNameMax = 255;

std::atomic<bool> g_refuse_unnamed{false};

// A number as the scheme writes it: digits, no leading zero (a date such as
// "2024-01" in a name of the user's is not one of ours).
bool plain_number(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && (s == "0" || s.front() != '0');
}

bool random_digits(std::string_view s) {
  return s.size() == kRandomDigits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<pid_t> parse_pid(std::string_view s) {
  if (!plain_number(s)) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Who wrote a leftover of ours: its process, or (an earlier version's copy
// that named none) nobody known.
struct Writer {
  std::optional<pid_t> pid;
};

// The writer named by one of our temporary names, or none when the name is
// not one of ours: ".<name>.tmp-<pid>-<random digits>", the earlier
// ".<name>.tmp-<pid>-<n>", and the earlier copies to another drive. The same
// without the leading dot, as versions before wrote them, only where
// `plain_names` says the folder is the program's own: in a folder of the
// user's, "notes.tmp-4999999-2" is the user's file.
std::optional<Writer> temp_writer(std::string_view name, bool plain_names) {
  if (name.starts_with(kEarlierCopyMark)) {
    std::string_view rest = name.substr(kEarlierCopyMark.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return Writer{};
    auto pid = parse_pid(rest.substr(0, dash));
    if (!pid) return std::nullopt;
    return Writer{*pid};
  }
  const bool hidden = name.starts_with('.');
  if (!hidden && !plain_names) return std::nullopt;
  const std::size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark <= (hidden ? 1u : 0u)) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTempMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(dash + 1);
  if (!plain_number(tail) && !(hidden && random_digits(tail))) return std::nullopt;
  auto pid = parse_pid(rest.substr(0, dash));
  if (!pid) return std::nullopt;
  return Writer{*pid};
}

// No process runs under that id any more. One of another account that does
// keeps the file: a write in flight is never taken away.
bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a leftover may go: a regular file of this account whose writer no
// longer runs; an earlier version's copy, which named no process, once a day old.
bool may_remove(const struct stat& st, const Writer& writer) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (writer.pid) return process_gone(*writer.pid);
  constexpr auto kEarlierVersionKeptFor = std::chrono::hours(24);
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - written >= kEarlierVersionKeptFor;
}

// The destination's name cut to `room` bytes at the start of a character.
std::string_view cut_name(std::string_view name, std::size_t room) {
  if (name.size() <= room) return name;
  std::size_t keep = room;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

// 16 hex digits from the system's generator. Should it ever fail, a mix of
// the clock and a counter keeps names fresh; planted names then cost a few
// more tries, never a write.
std::string random_suffix() {
  std::array<std::uint8_t, kRandomDigits / 2> bytes{};
  if (!fill_random(bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(x);
      x >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::size_t sweep_folder(int folder_fd, const TempSweep& how, int levels_left) {
  const int listed = ::dup(folder_fd);
  if (listed < 0) return 0;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Most names are the user's: those are looked at no further (a folder
    // shows by its type in the listing, where the file system gives one).
    const bool maybe_folder = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
    const auto writer = temp_writer(name, how.earlier_plain_names);
    if (!writer && (!maybe_folder || levels_left <= 0)) continue;
    struct stat st{};
    if (::fstatat(folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Only folders of this account, never through a link: a folder another
      // account may have put there is not ours to look into.
      if (levels_left <= 0 || st.st_uid != ::geteuid()) continue;
      const int sub = ::openat(folder_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      struct stat opened{};
      if (::fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino)
        removed += sweep_folder(sub, how, levels_left - 1);
      ::close(sub);
      continue;
    }
    if (!writer || !may_remove(st, *writer)) continue;
    if (::unlinkat(folder_fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::expected<TempFile, int> create_named(int folder_fd, const fs::path& destination, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = temp_name_beside(destination);
    const std::string at = folder_fd == AT_FDCWD ? candidate.native() : candidate.filename().native();
    const int fd = ::openat(folder_fd, at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TempFile{Fd(fd), std::move(candidate)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The file systems without files of no name (FAT, many shares), or a kernel
// before them, say so with one of these.
bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT; }

}  // namespace

fs::path temp_name_beside(const fs::path& destination) {
  const std::string suffix = std::string(kTempMark) + std::to_string(::getpid()) + "-" + random_suffix();
  const std::string name = destination.filename().string();
  const std::size_t room = kNameMax - 1 - suffix.size();
  return destination.parent_path() / ("." + std::string(cut_name(name, room)) + suffix);
}

bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

void refuse_unnamed_files_for_testing(bool on) { g_refuse_unnamed.store(on); }

std::expected<TempFile, int> create_temp_in(int folder_fd, const fs::path& destination, TempForm form, mode_t mode) {
  if (form != TempForm::named) {
    if (g_refuse_unnamed.load()) {
      if (form == TempForm::unnamed_only) return std::unexpected(EOPNOTSUPP);
    } else {
      const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
      const char* at = folder_fd == AT_FDCWD ? folder.c_str() : ".";
      const int fd = ::openat(folder_fd, at, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
      if (fd >= 0) return TempFile{Fd(fd), {}};
      if (form == TempForm::unnamed_only || !unnamed_unsupported(errno)) return std::unexpected(errno);
    }
  }
  return create_named(folder_fd, destination, mode);
}

std::expected<TempFile, int> create_temp_beside(const fs::path& destination, TempForm form, mode_t mode) {
  return create_temp_in(AT_FDCWD, destination, form, mode);
}

bool temp_name_of_this_process(std::string_view name) {
  const auto writer = name.starts_with(kEarlierCopyMark) ? std::nullopt : temp_writer(name, false);
  return writer && writer->pid == ::getpid();
}

std::size_t remove_temp_leftovers(const fs::path& dir) { return remove_temp_leftovers(dir, TempSweep{}); }

std::size_t remove_temp_leftovers(const fs::path& dir, const TempSweep& how) {
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  const std::size_t removed = sweep_folder(folder, how, how.folder_levels);
  ::close(folder);
  return removed;
}

}  // namespace hl::platform
