#pragma once

// Base64 decoded symbol by symbol, as RFC 4648 describes it: the reference
// that the decoder's fast paths are held to in the tests and the fuzz target.
// Canonical text only, like base64_decode.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"

namespace hl {

inline std::optional<Bytes> base64_decode_by_symbol(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text.substr(0, text.size() - pad)) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;  // spare bits must be zero
  return out;
}

}  // namespace hl
