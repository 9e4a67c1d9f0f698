/*
 * Checks only the form of tokens and device ids; the nonce and ciphertext are passed on undecoded,
 * even when empty.
 */
#include "server/lan_token.hpp"

#include <algorithm>
#include <vector>

#include "server/routes.hpp"

namespace hl::server {

std::optional<Envelope> parse_lan_token(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    // After the last dot find gives npos, so substr takes the whole remainder; "a..b" yields three
    // parts, the middle one empty.
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() != 5 || parts[0] != "hl1") return std::nullopt;
  auto ts = parse_i64_decimal(parts[3]);
  auto seq = parse_u64_decimal(parts[4]);
  if (!ts || !seq) return std::nullopt;
  // The parts are views into the caller's text; the envelope gets its own copies.
  return Envelope{std::string(parts[1]), std::string(parts[2]), *ts, *seq};
}

std::optional<std::string> lan_token_from_header(std::string_view value) {
  if (value.size() < 4 || !value.starts_with("hl1.")) return std::nullopt;
  return std::string(value);
}

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace hl::server
