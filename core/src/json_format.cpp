/*
 * Builds the phrases and sentences for a JSON reader's errors, plus the text of doubles and the
 * serialised form of a value. The found_ functions turn a met value into a phrase, with
 * found_value choosing among them by the type tag. That phrase goes as `found` into invalid_type
 * or invalid_value, which join it to what was expected. Quoted strings are escaped code point by
 * code point, and doubles go through float_text. Nothing is kept between calls, and no text
 * position is added here.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "json_internal.hpp"

namespace hl::json_detail {
namespace {

// Code points shown as \u{..} inside a quoted found string: controls, the
// invisible format characters and the common combining marks, so that a
// message never carries them raw.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x300 && c <= 0x36f) ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0xe000 && c <= 0xf8ff) ||
         (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || (c >= 0xe0100 && c <= 0xe01ef);
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the top bits, and each further byte adds six. For cc 81 the
  // length is 2 and the result is (0x0c << 6) | 0x01 = 0x301.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  // The size check keeps a sequence cut off at the end from being read past s, though i still
  // advances by the full length.
  for (int k = 1; k < len && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return c;
}

}  // namespace

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_float(double v) { return "floating point `" + float_text(v) + "`"; }

std::string found_string(std::string_view v) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < v.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(v, i);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (shown_escaped(c)) {
          std::array<char, 16> buf{};
          // The largest code point escaped, e01ef, gives nine characters and a terminator, which
          // fit in the 16.
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(c));
          out += buf.data();
        } else {
          out.append(v.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string found_value(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null: return found_null();
    case T::boolean: return found_bool(v.get<bool>());
    case T::number_unsigned: return found_unsigned(v.get<std::uint64_t>());
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      return i >= 0 ? found_unsigned(static_cast<std::uint64_t>(i)) : found_signed(i);
    }
    case T::number_float: return found_float(v.get<double>());
    case T::string: return found_string(v.get_ref<const std::string&>());
    case T::array: return found_sequence();
    case T::object: return found_map();
    // Reached for nlohmann's binary type, and for its discarded marker too.
    default: return "byte array";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string record_expected(std::string_view name) { return "struct " + std::string(name); }
std::string record_array_expected(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string float_text(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  std::string out = std::signbit(v) ? "-" : "";
  // Zero is answered before the digit work; the sign taken above keeps -0.0 apart from 0.0.
  if (v == 0) return out + "0.0";
  // Shortest round-trip digits d1 d2 ... dn and the exponent of d1.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                           std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  // std::stoi accepts the sign and leading zero that to_chars writes, so "+01" becomes 1.
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // 1200 has digits 12 and kk 4, so k is 2 and two zeros are added: 1200.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 59.94 has digits 5994 and kk 2, so the point goes after the second digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.0001 has digit 1 and kk -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 has kk 17, one past the limit, and is written 1e16; 1e15 still gets all its digits.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

bool utf8_valid(std::string_view s) { return is_valid_utf8(s); }

std::string dump(const nlohmann::ordered_json& value, int indent) {
  // With the replace handler, invalid UTF-8 in a string comes out as U+FFFD instead of making dump
  // throw.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hl::json_detail
