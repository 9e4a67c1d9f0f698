#include "logging/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/global.hpp"
#include "core/version.hpp"
#include "logging/console.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string not_writable(const fs::path& path, const std::string& error) {
  return prefixed(emoji::warn, "log not writable at " + path.string() + ": " + error);
}

// Our own log folders ("Harborlume") are private to the user, as on Windows.
// Another parent (the account's temporary folder) is the user's own: only the
// parts that are missing are made, 0700, and one that exists keeps its mode.
std::expected<void, std::string> make_log_folder(const fs::path& dir) {
  if (dir.filename() == "Harborlume") return platform::make_private_dirs(dir);
  return platform::make_missing_dirs(dir, fs::perms::owner_all);
}

// The console's lines reach the file, and one of them is an address with the
// page bridge's token in its query: the file (and the support-logs copy made
// of it) keeps every "token=" value as "token=…".
std::string without_tokens(std::string_view text) {
  static constexpr std::string_view kKey = "token=";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, from)) {
    std::size_t end = at + kKey.size();
    while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '\n') ++end;
    out.append(text.substr(from, at + kKey.size() - from));
    if (end > at + kKey.size()) out.append("…");
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// One line of the file: the time, and the text (its tokens left out) cut to
// kLogLineMax bytes on a character boundary.
std::string stamped(std::string_view raw) {
  const std::string kept = without_tokens(raw);
  const std::string_view text = kept;
  std::string line = "[" + local_clock_text() + "] ";
  if (text.size() <= kLogLineMax) {
    line.append(text);
  } else {
    std::size_t n = kLogLineMax;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    line.append(text.substr(0, n));
    line.append("…");
  }
  line.push_back('\n');
  return line;
}

// The open harborlume.log, or null; its lock is held for each whole line.
Global<std::shared_ptr<std::FILE>> LOG_FILE;

// The path of the open log file, beside LOG_FILE (and set and read under
// its lock): the rollover renames it.
std::filesystem::path& open_log_path() {
  static std::filesystem::path path;
  return path;
}

std::string note_of_rollover(const fs::path& previous) {
  return stamped(prefixed(emoji::log, "log started anew: it had reached " + std::to_string(kLogRolloverBytes) +
                                          " bytes; the lines before are in " + previous.filename().string()));
}

// The rule of the start, before every line: a file larger than
// kLogRolloverBytes becomes harborlume.log.1 (the one there before is
// replaced) and a new file is begun, which says so first. So the file never
// holds more than one line beyond that size, and the lines just before a
// flood of others are still there, in the previous file. Where the file
// can't be renamed or a new one opened, the file is emptied instead: bounded
// first.
void roll_over_if_full(std::shared_ptr<std::FILE>& file, const fs::path& path) {
  struct stat st{};
  if (::fstat(::fileno(file.get()), &st) != 0) return;
  if (static_cast<std::uintmax_t>(st.st_size) <= kLogRolloverBytes) return;
  const fs::path previous = previous_log_file(path);
  if (!path.empty() && ::rename(path.c_str(), previous.c_str()) == 0) {
    if (LogFile fresh = open_log_file(path)) {
      file = std::shared_ptr<std::FILE>(std::move(fresh));
      const std::string note = note_of_rollover(previous);
      std::fwrite(note.data(), 1, note.size(), file.get());
      return;
    }
  }
  if (::ftruncate(::fileno(file.get()), 0) != 0) return;
  const std::string note =
      stamped(prefixed(emoji::log, "log started anew: it had reached " + std::to_string(kLogRolloverBytes) + " bytes"));
  std::fwrite(note.data(), 1, note.size(), file.get());
}

}  // namespace

std::string local_clock_text() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string s = format_tm(local_tm(std::chrono::system_clock::to_time_t(now)), "%H:%M:%S");
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  return s + frac;
}

std::string local_datetime_text() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return format_tm(local_tm(now), "%Y-%m-%d %H:%M:%S");
}

std::string log_banner_text() {
  return "===== Harborlume Desktop v" + std::string(product_version()) + " started " +
         local_datetime_text() + " =====";
}

LogFile open_log_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return LogFile(file);
}

fs::path log_file_candidate(const fs::path& base) { return base / "Harborlume" / "harborlume.log"; }

fs::path previous_log_file(const fs::path& path) {
  fs::path previous = path;
  previous += ".1";
  return previous;
}

std::vector<fs::path> default_log_candidates() {
  std::vector<fs::path> out;
  if (auto roaming = platform::roaming_app_data_dir()) out.push_back(log_file_candidate(*roaming));
  if (auto local = platform::local_app_data_dir()) out.push_back(log_file_candidate(*local));
  if (auto own_temp = platform::user_temp_dir()) out.push_back(*own_temp / "harborlume.log");
  return out;
}

std::optional<fs::path> init_file_log(std::span<const fs::path> candidates) {
  std::vector<std::string> warnings;
  for (const auto& path : candidates) {
    if (path.has_parent_path()) {
      if (auto made = make_log_folder(path.parent_path()); !made) {
        warnings.push_back(not_writable(path, made.error()));
        continue;
      }
    }
    // The last run's full file is kept as the previous one.
    std::error_code size_ec;
    auto size = fs::file_size(path, size_ec);
    if (!size_ec && size > kLogRolloverBytes && ::rename(path.c_str(), previous_log_file(path).c_str()) != 0)
      fs::remove(path, size_ec);

    LogFile opened = open_log_file(path);
    if (!opened) {
      warnings.push_back(not_writable(path, std::error_code(errno, std::generic_category()).message()));
      continue;
    }
    LOG_FILE.update([&](std::shared_ptr<std::FILE>& file) {
      file = std::shared_ptr<std::FILE>(std::move(opened));
      open_log_path() = path;
    });
    log_line(log_banner_text());
    for (const auto& w : warnings) log_line(w);
    // Where the file is, said on the console only: the file knows.
    console_line(prefixed(emoji::log, "file log: " + path.string()));
    return path;
  }
  return std::nullopt;
}

void log_line(std::string_view text) {
  LOG_FILE.update([&](std::shared_ptr<std::FILE>& file) {
    if (!file) return;
    const std::string line = stamped(text);
    roll_over_if_full(file, open_log_path());
    // A failed write is dropped; the next line is tried again.
    std::fwrite(line.data(), 1, line.size(), file.get());
    std::fflush(file.get());
  });
}

void close_file_log() {
  LOG_FILE.update([](std::shared_ptr<std::FILE>& file) {
    file.reset();
    open_log_path().clear();
  });
}

}  // namespace hl
