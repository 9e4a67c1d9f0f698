/*
 * Digests an optional text through the byte-wise sha256_hex.
 */
#include "clipboard/item.hpp"

#include "core/bytes.hpp"
#include "core/encoding.hpp"

namespace hl {

std::optional<std::string> sha256_hex(const std::optional<std::string>& text) {
  // An empty text is still hashed.
  if (!text) return std::nullopt;
  return sha256_hex(as_bytes(*text));
}

}  // namespace hl
