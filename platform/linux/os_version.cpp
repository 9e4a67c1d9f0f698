/*
 * Finds the distribution's name, version and build for an OsVersionValues. os_version_values takes
 * the text of the first os-release file that opens, adds the kernel release from uname and hands
 * both to os_version_from_release, which does no I/O of its own and so can be run on literal text.
 * There the text becomes key/value pairs, and a key that is missing, empty or badly quoted ends as
 * an absent field. The only error is that neither file could be opened.
 */
#include "platform/os_version.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace hl::platform {
namespace {

// One os-release value: unquoted, "double quoted" (backslash escapes $ " \ `)
// or 'single quoted'; none when the quoting is broken.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    // A lone quote is its own front and back, so the size check is what rejects it and keeps
    // size() - 2 from wrapping around.
    if (v.size() < 2 || v.back() != '\'') return std::nullopt;
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.front() != '"') return std::string(v);
  if (v.size() < 2 || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash goes whatever character follows it; one at the very end has nothing to escape
    // and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> read_pairs(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the rest empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (auto value = unquote(line.substr(eq + 1))) out.emplace(std::string(line.substr(0, eq)), std::move(*value));
  }
  return out;
}

std::optional<std::string> non_empty(const std::map<std::string, std::string, std::less<>>& pairs,
                                     std::string_view key) {
  auto it = pairs.find(key);
  if (it == pairs.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

OsVersionValues os_version_from_release(std::string_view os_release_text, std::optional<std::string> kernel_release) {
  auto pairs = read_pairs(os_release_text);
  OsVersionValues v;
  v.product = non_empty(pairs, "NAME");
  v.display_version = non_empty(pairs, "VERSION_ID");
  v.build = non_empty(pairs, "BUILD_ID");
  // BUILD_ID wins; without it the kernel release, such as "6.1.0-18-amd64", stands in.
  if (!v.build && kernel_release && !kernel_release->empty()) v.build = std::move(kernel_release);
  return v;
}

std::expected<OsVersionValues, std::string> os_version_values() {
  std::string text;
  int error = ENOENT;
  bool found = false;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // When both paths fail, the error of the second is the one reported.
      error = errno != 0 ? errno : ENOENT;
      continue;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    found = true;
    break;
  }
  if (!found) return std::unexpected(std::system_category().message(error) + " (os error " + std::to_string(error) + ")");
  std::optional<std::string> kernel;
  utsname names{};
  if (::uname(&names) == 0) kernel = names.release;
  return os_version_from_release(text, std::move(kernel));
}

}  // namespace hl::platform
