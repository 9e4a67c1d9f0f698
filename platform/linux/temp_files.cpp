#include "temp_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";
// Copies to another drive were named ".hl-partial-<pid>-<random>" before, and
// ".hl-partial-<random>" before that.
constexpr std::string_view kEarlierCopyMark = ".hl-partial-";
constexpr std::size_t kNameMax = 255;

// A number as the scheme writes it: digits, no leading zero (a date such as
// "2024-01" in a name of the user's is not one of ours).
bool plain_number(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && (s == "0" || s.front() != '0');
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
// not one of ours: "<name>.tmp-<pid>-<n>" (earlier versions left the dot off
// the front), and the earlier copies to another drive.
std::optional<Writer> temp_writer(std::string_view name) {
  if (name.starts_with(kEarlierCopyMark)) {
    std::string_view rest = name.substr(kEarlierCopyMark.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return Writer{};
    auto pid = parse_pid(rest.substr(0, dash));
    if (!pid) return std::nullopt;
    return Writer{*pid};
  }
  const std::size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTempMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !plain_number(rest.substr(dash + 1))) return std::nullopt;
  auto pid = parse_pid(rest.substr(0, dash));
  if (!pid) return std::nullopt;
  return Writer{*pid};
}

// No process runs under that id any more. One of another account that does
// keeps the file: a write in flight is never taken away.
bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a leftover may go: a regular file of this account whose writer no
// longer runs; an earlier version's copy, which named no process, once a day old.
bool may_remove(const fs::path& path, const Writer& writer) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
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

}  // namespace

fs::path temp_name_beside(const fs::path& destination) {
  static std::atomic<unsigned> counter{0};
  const std::string suffix =
      std::string(kTempMark) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const std::string name = destination.filename().string();
  const std::size_t room = kNameMax - 1 - suffix.size();
  return destination.parent_path() / ("." + std::string(cut_name(name, room)) + suffix);
}

std::expected<TempFile, int> create_temp_beside(const fs::path& destination) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = temp_name_beside(destination);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{Fd(fd), std::move(candidate)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::size_t remove_temp_leftovers(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto writer = temp_writer(it->path().filename().native());
    if (!writer || !may_remove(it->path(), *writer)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace hl::platform
