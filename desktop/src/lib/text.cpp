/*
 * Copies text byte by byte into a form that stays on one line.
 */
#include "lib/text.hpp"

namespace hl {

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  bool cut = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes are still copied past max: with max 1, "éa" becomes "é…".
    if (out.size() >= max && (c & 0xC0) != 0x80) {
      cut = true;
      break;
    }
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (cut) out += "…";
  return out;
}

}  // namespace hl
