#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace hl {

// Standard alphabet with "=" padding: the only form exchanged with the phone.
std::string base64_encode(ByteView data);
// Canonical input only: length a multiple of four, padding exactly where needed,
// spare low bits zero, no other character (white space included).
std::optional<Bytes> base64_decode(std::string_view text);
// The size the text decodes to, when its length is a multiple of four.
std::optional<std::size_t> base64_decoded_size(std::string_view text);
// base64_decode into `out`, which must be of exactly the decoded size; false
// (with `out` partly written) when the text is not canonical base64.
bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out);
// Decodes whole groups of four symbols from the start of `text` into `out`
// (room for text.size() / 4 * 3 bytes) while they are of the alphabet, and
// returns how many symbols it decoded: the groups before the first that holds
// a symbol outside the alphabet ("=" included). The bytes of a few groups
// after those may be written too.
std::size_t base64_decode_prefix(std::string_view text, std::uint8_t* out);

// URL-safe alphabet without padding (the helper IPC token).
std::string base64url_encode(ByteView data);

std::array<std::uint8_t, 32> sha256(ByteView data);
// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256_hex(ByteView data);
std::string hex_lower(ByteView data);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Decodes the code point at i and moves i past it; an invalid sequence gives
// U+FFFD and i moves over its maximal valid prefix (at least one byte).
char32_t next_code_point_lossy(ByteView bytes, std::size_t& i);

// The last `count` lines of a text, joined by "\n" (a line ends at "\n" or
// "\r\n"; a final line break adds no empty line).
std::string last_lines(std::string_view text, std::size_t count);

// The text without leading and trailing Unicode white space (UTF-8).
std::string_view trim_unicode_space(std::string_view text);

// The words of the text, split at runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// The bytes as UTF-8 with every ill-formed sequence (each maximal invalid
// part) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(ByteView bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// UTF-8 <-> the NUL-terminated UTF-16LE of the clipboard's text format
// (CF_UNICODETEXT). Reading stops at the first NUL; unpaired surrogates and
// ill-formed UTF-8 become U+FFFD.
Bytes utf16le_with_nul(std::string_view utf8);
std::string utf8_from_utf16le(ByteView utf16);

}  // namespace hl
