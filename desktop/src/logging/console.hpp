#pragma once

// Progress, warning and refusal lines on the console. Each call prints one whole
// line (a line feed is added) and flushes, under one lock, so lines from
// different threads never interleave. Progress and success lines go to standard
// output, warnings and failures to standard error; where a line's stream differs
// from its emoji's usual one, call out_line/err_line with the full text.
//
// Every line is written to the log file too (log_line): a program started
// from the desktop's menu has no console, and the file is all there is.

#include <string>
#include <string_view>

namespace hl {

// The leading emoji of each kind of line (without the separating space).
namespace emoji {
inline constexpr std::string_view ok = "✅";
inline constexpr std::string_view fail = "❌";
inline constexpr std::string_view warn = "⚠️";
inline constexpr std::string_view info = "ℹ️";
inline constexpr std::string_view security = "🔒";
inline constexpr std::string_view keys = "🔐";
inline constexpr std::string_view key = "🔑";
inline constexpr std::string_view clipboard = "📋";
inline constexpr std::string_view transfer = "📦";
inline constexpr std::string_view mirror = "📺";
inline constexpr std::string_view network = "🌐";
inline constexpr std::string_view ancs = "🔔";
inline constexpr std::string_view restored = "♻️";
inline constexpr std::string_view stop = "🛑";
inline constexpr std::string_view log = "📝";
inline constexpr std::string_view pc = "🖥️";
}  // namespace emoji

// One line on standard output / standard error (and the log file), text as given.
void out_line(std::string_view text);
void err_line(std::string_view text);
// One line on standard output alone, for what the log file has no use for
// (the line that names the file).
void console_line(std::string_view text);

// emoji + " " + text on the stream usual for that kind.
void say_ok(std::string_view text);    // "✅ …" on standard output
void say_fail(std::string_view text);  // "❌ …" on standard error (and the log file)
void say_warn(std::string_view text);  // "⚠️ …" on standard error (and the log file)

// Joins an emoji and a text with one space: prefixed(emoji::ok, "done") == "✅ done".
std::string prefixed(std::string_view emoji_text, std::string_view text);

}  // namespace hl
