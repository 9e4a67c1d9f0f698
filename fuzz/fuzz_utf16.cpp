// CF_UNICODETEXT both ways: any UTF-16LE reads as valid UTF-8, and that text
// survives the way back and forth.

#include <cstdlib>

#include "clipboard/formats.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = hl::utf8_from_utf16le(hl::ByteView(data, size));
  if (!hl::json_detail::utf8_valid(text)) std::abort();
  if (hl::utf8_from_utf16le(hl::utf16le_with_nul(text)) != text) std::abort();
  const std::string lossy = hl::utf8_lossy(hl::ByteView(data, size));
  if (!hl::json_detail::utf8_valid(lossy)) std::abort();
  return 0;
}
