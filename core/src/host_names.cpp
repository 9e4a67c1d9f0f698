/*
 * Decides whether an optional host value refers to one of the given names at the given port. The
 * value is trimmed and split into name and port text, the port is checked first, and the name is
 * then compared with each entry, ignoring ASCII case and one trailing dot.
 */
#include "core/host_names.hpp"

#include <algorithm>
#include <charconv>

namespace hl {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view without_root_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool same_name(std::string_view a, std::string_view b) {
  a = without_root_dot(a);
  b = without_root_dot(b);
  // An empty name never matches, so "" and "." are refused even if the list holds an empty entry.
  return !a.empty() && a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// The port text after the host: empty, or ":" and the decimal port.
bool port_matches(std::string_view rest, std::uint16_t port) {
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  rest.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The end check refuses ":80x"; comparing as unsigned keeps 65616 from wrapping to 80.
  return ec == std::errc() && end == rest.data() + rest.size() && value == port;
}

}  // namespace

bool host_names_server(const std::optional<std::string_view>& host, std::span<const std::string> names,
                       std::uint16_t port) {
  // Only an absent host passes unchecked; a present but empty one fails in same_name.
  if (!host) return true;
  const std::string_view value = trimmed(*host);
  std::string_view name;
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:80" gives "::1" and ":80", so listed names need no brackets.
    name = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!port_matches(rest, port)) return false;
  return std::ranges::any_of(names, [&](const std::string& ours) { return same_name(name, ours); });
}

}  // namespace hl
