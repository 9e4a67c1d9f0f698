/*
 * Converts between one command line string and a list of arguments under the Windows quoting
 * rules, and reads this process's own arguments and executable path from /proc. The joining side
 * quotes each argument so that the splitting side gives it back, except that the first one, the
 * program name, is split by simpler rules without backslash escapes.
 */
#include "platform/command_line.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace hl::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// An empty text gives just program_path, which is not used otherwise. A text that starts with a
// blank gives an empty program name.
std::vector<std::string> split_command_line(std::string_view text, std::string_view program_path) {
  if (text.empty()) return {std::string(program_path)};
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = text.size();

  // The program name: quotes only toggle, backslashes are literal.
  std::string program;
  bool quoted = false;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted && is_blank(c)) break;
    program += c;
    ++i;
  }
  args.push_back(std::move(program));
  while (i < n && is_blank(text[i])) ++i;

  std::string current;
  bool started = false;  // a character or a quote of this argument was seen
  quoted = false;
  while (i < n) {
    const char c = text[i];
    if (is_blank(c) && !quoted) {
      // Testing started rather than current keeps an argument written as "", which has no
      // characters.
      if (started) args.push_back(std::exchange(current, {}));
      started = false;
      ++i;
      continue;
    }
    started = true;
    if (c == '\\') {
      std::size_t j = i;
      while (j < n && text[j] == '\\') ++j;
      const std::size_t count = j - i;
      if (j < n && text[j] == '"') {
        // Before a quote, each pair of backslashes gives one: two leave one and a quote that
        // delimits, three leave one and a literal quote.
        current.append(count / 2, '\\');
        if (count % 2 == 1) {
          current += '"';
          i = j + 1;
        } else {
          i = j;  // the quote opens or closes below
        }
      } else {
        current.append(count, '\\');
        i = j;
      }
      continue;
    }
    if (c == '"') {
      if (!quoted) {
        quoted = true;
        ++i;
      } else if (i + 1 < n && text[i + 1] == '"') {
        // A doubled quote inside quotes is one literal quote, and the quoting goes on.
        current += '"';
        i += 2;
      } else {
        quoted = false;
        ++i;
      }
      continue;
    }
    current += c;
    ++i;
  }
  if (started) args.push_back(std::move(current));
  return args;
}

std::string quote_command_line_argument(std::string_view arg) {
  // Backslashes alone need no quoting. An empty argument does, or it would vanish when split.
  if (!arg.empty() && arg.find_first_of(" \t\v\n\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (std::size_t i = 0; i < arg.size();) {
    std::size_t j = i;
    while (j < arg.size() && arg[j] == '\\') ++j;
    const std::size_t count = j - i;
    if (j == arg.size()) {
      // The closing quote follows, so trailing backslashes are doubled to keep it from being
      // escaped.
      out.append(count * 2, '\\');
      break;
    }
    if (arg[j] == '"') {
      out.append(count * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(count, '\\');
      out += arg[j];
    }
    i = j + 1;
  }
  out += '"';
  return out;
}

std::string join_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_command_line_argument(a);
  }
  return out;
}

std::string process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // Entries end in a zero byte; a last one without it runs to the end of the data.
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return join_command_line(args);
}

std::string current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace hl::platform
