#pragma once

// The desktop log, harborlume.log: every line of the console
// (logging/console.hpp), with the values of "token=" left out.
//
//   init_file_log(default_log_candidates());   // once, early in start-up
//   log_line("🌐 LAN address is now 192.168.1.20");
//
// Each line is "[" + local "%H:%M:%S.mmm" + "] " + text + "\n", the text cut to
// kLogLineMax bytes. A file larger than 8 MiB becomes harborlume.log.1 (in
// place of the one before) and a new file is begun, when it is opened and
// before each line written: so it never holds more than one line beyond that
// size, and what was logged just before a flood of lines is still in the
// previous file. Each run begins with a banner.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hl {

inline constexpr std::uintmax_t kLogRolloverBytes = 8u * 1024u * 1024u;
// The longest text of one line; a longer one is cut on a character boundary
// and ends in "…".
inline constexpr std::size_t kLogLineMax = 4096;

// base / "Harborlume" / "harborlume.log".
std::filesystem::path log_file_candidate(const std::filesystem::path& base);

// The file that a log file's lines go to when it rolls over: its name + ".1".
std::filesystem::path previous_log_file(const std::filesystem::path& path);

// The places tried in order: roaming app data, local app data (each with the
// Harborlume folder), then harborlume.log directly in the account's own
// temporary folder (never the shared one, where another account could have
// made the name first).
std::vector<std::filesystem::path> default_log_candidates();

// A log file (harborlume.log, ancs.log) opened for appending, readable by the
// user only: created 0600, close-on-exec, never through a symbolic link, and
// refused when the file there is another account's; a file left with group or
// other bits by an older version is tightened. None (errno set) when it cannot
// be opened.
struct LogFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using LogFile = std::unique_ptr<std::FILE, LogFileCloser>;
LogFile open_log_file(const std::filesystem::path& path);

// Opens the first writable candidate for appending (making it the previous
// file first when it is larger than kLogRolloverBytes), writes the banner and the warnings about the
// candidates that failed, prints "📝 file log: <path>" and returns the path.
// Without any writable candidate nothing is opened and nothing printed.
std::optional<std::filesystem::path> init_file_log(std::span<const std::filesystem::path> candidates);

// Appends one line when a log file is open; otherwise does nothing. Never fails.
void log_line(std::string_view text);

// Closes the log file; later log_line calls do nothing until it is opened again.
void close_file_log();

// Helpers of the line format, exposed for tests: "14:03:07.125" and
// "2026-12-15 14:03:07" in local time.
std::string local_clock_text();
std::string local_datetime_text();
std::string log_banner_text();

}  // namespace hl
