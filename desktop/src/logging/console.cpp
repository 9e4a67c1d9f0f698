#include "logging/console.hpp"

#include <cstdio>
#include <mutex>

#include "logging/log.hpp"

namespace hl {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Every console line is written to the log file too: a user who started the
// program from the desktop's menu has no console, and the file is where they
// (or support) look afterwards.
void out_line(std::string_view text) {
  write_line(stdout, text);
  log_line(text);
}

void console_line(std::string_view text) { write_line(stdout, text); }

void err_line(std::string_view text) {
  write_line(stderr, text);
  log_line(text);
}


std::string prefixed(std::string_view emoji_text, std::string_view text) {
  std::string s(emoji_text);
  s.push_back(' ');
  s.append(text);
  return s;
}

void say_ok(std::string_view text) { out_line(prefixed(emoji::ok, text)); }
void say_fail(std::string_view text) { err_line(prefixed(emoji::fail, text)); }
void say_warn(std::string_view text) { err_line(prefixed(emoji::warn, text)); }

}  // namespace hl
