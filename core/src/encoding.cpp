#include "core/encoding.hpp"

#include <openssl/evp.h>

#include "cpu_features.hpp"
#if HL_X86_VECTORS
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace hl {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// The symbol's value shifted to its place in a group of four (the first
// symbol's bits are the top six of 24); kBadSymbol for anything else.
constexpr std::uint32_t kBadSymbol = 0x8000'0000u;
constexpr std::array<std::uint32_t, 256> make_placed_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c)
    t[c] = kDecode[c] < 0 ? kBadSymbol : static_cast<std::uint32_t>(kDecode[c]) << shift;
  return t;
}
constexpr auto kDecode0 = make_placed_table(18);
constexpr auto kDecode1 = make_placed_table(12);
constexpr auto kDecode2 = make_placed_table(6);
constexpr auto kDecode3 = make_placed_table(0);

#if HL_X86_VECTORS

// Eight groups (32 symbols) a step, 24 bytes out. A symbol's class comes from
// its two nibbles: the low nibble's entry lists the high nibbles that make it
// no symbol, the high nibble's entry names its own bit; any overlap is a bad
// symbol. The high nibble (and "/" on its own) then picks what to add to turn
// the character into its six bits.
// Both vector decoders return how many steps they decoded before one that
// holds a bad symbol (all of them when none does).
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t steps,
                                                        std::uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  // Six-bit values to bytes: pairs into 12 bits, then pairs of those into 24.
  const __m256i pair_bits = _mm256_set1_epi32(0x01400140);
  const __m256i quad_bits = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (std::size_t i = 0; i < steps; ++i, in += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    const __m256i lo_class = _mm256_shuffle_epi8(lut_lo, lo);
    const __m256i hi_class = _mm256_shuffle_epi8(lut_hi, hi);
    if (!_mm256_testz_si256(lo_class, hi_class)) return i;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi));
    const __m256i six = _mm256_add_epi8(text, roll);
    const __m256i twelve = _mm256_maddubs_epi16(six, pair_bits);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_madd_epi16(twelve, quad_bits), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, gather));
  }
  return steps;
}

// Sixteen groups (64 symbols) a step, 48 bytes out, through two table
// look-ups of the whole register: the 128 ASCII characters map to their six
// bits or to 0x80, and a byte above ASCII keeps its own high bit, so either
// shows as a bad symbol.
constexpr auto kDecodeAscii = [] {
  std::array<std::uint8_t, 128> t{};
  for (std::size_t c = 0; c < 128; ++c) t[c] = kDecode[c] < 0 ? 0x80 : static_cast<std::uint8_t>(kDecode[c]);
  return t;
}();

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_avx512(const unsigned char* in,
                                                                                std::size_t steps, std::uint8_t* out) {
  const __m512i low_table = _mm512_loadu_si512(kDecodeAscii.data());
  const __m512i high_table = _mm512_loadu_si512(kDecodeAscii.data() + 64);
  const __m512i pair_bits = _mm512_set1_epi32(0x01400140);
  const __m512i quad_bits = _mm512_set1_epi32(0x00011000);
  // Each 32-bit lane holds a group's 24 bits, most significant byte third.
  alignas(64) static constexpr auto kPack = [] {
    std::array<std::uint8_t, 64> t{};
    for (std::size_t j = 0; j < 48; ++j) t[j] = static_cast<std::uint8_t>(j / 3 * 4 + 2 - j % 3);
    return t;
  }();
  const __m512i pack = _mm512_load_si512(kPack.data());
  constexpr __mmask64 kFortyEight = (std::uint64_t{1} << 48) - 1;
  // The bad-symbol bits of four steps are gathered and tested once: a test
  // moves a mask out of the vector unit, and at one a step it cost more than
  // the decoding. Four steps that hold a bad symbol count as none decoded
  // (their bytes are written all the same).
  std::size_t i = 0;
  for (; i + 4 <= steps; i += 4, in += 256, out += 192) {
    __m512i bad = _mm512_setzero_si512();
    for (int k = 0; k < 4; ++k) {
      const __m512i text = _mm512_loadu_si512(in + 64 * k);
      const __m512i six = _mm512_permutex2var_epi8(low_table, text, high_table);
      bad = _mm512_ternarylogic_epi64(bad, six, text, 0xFE);  // 0xFE: the three OR-ed
      const __m512i bits = _mm512_madd_epi16(_mm512_maddubs_epi16(six, pair_bits), quad_bits);
      _mm512_mask_storeu_epi8(out + 48 * k, kFortyEight, _mm512_permutexvar_epi8(pack, bits));
    }
    if (_mm512_movepi8_mask(bad) != 0) return i;
  }
  for (; i < steps; ++i, in += 64, out += 48) {
    const __m512i text = _mm512_loadu_si512(in);
    const __m512i six = _mm512_permutex2var_epi8(low_table, text, high_table);
    if (_mm512_movepi8_mask(_mm512_or_si512(six, text)) != 0) return i;
    const __m512i bits = _mm512_madd_epi16(_mm512_maddubs_epi16(six, pair_bits), quad_bits);
    _mm512_mask_storeu_epi8(out, kFortyEight, _mm512_permutexvar_epi8(pack, bits));
  }
  return steps;
}

// Decodes groups of four symbols from `in` into `out` (of `room` bytes) with
// the widest steps the processor has, at most `groups` of them, as long as
// they hold no bad symbol. `done` is set to the groups the steps covered,
// and the return value is how many of those decoded cleanly (all of them, or
// fewer where a step met a bad symbol).
std::size_t wide_groups(const unsigned char* in, std::size_t groups, std::uint8_t* out, std::size_t room,
                        std::size_t& done) {
  std::size_t g = 0;
  done = 0;
  if (cpu::has_avx512vbmi()) {
    const std::size_t wide = groups / 16;
    const std::size_t clean = decode_avx512(in, wide, out);
    done = wide * 16;
    if (clean != wide) return clean * 16;
    g = done;
  }
  if (cpu::has_avx2()) {
    // Each step writes 32 bytes of which 24 are the group's: it stops while
    // the rest of `out` still has that room.
    const std::size_t left = room - g * 3;
    const std::size_t wide = left < 32 ? 0 : std::min((groups - g) / 8, (left - 32) / 24 + 1);
    const std::size_t clean = decode_avx2(in + g * 4, wide, out + g * 3);
    done = g + wide * 8;
    if (clean != wide) return g + clean * 8;
  }
  return done;
}
#endif

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStd, true); }

std::string base64url_encode(ByteView data) { return encode(data, kUrl, false); }

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  const auto size = base64_decoded_size(text);
  if (!size || *size != out.size()) return false;
  const std::size_t pad = text.size() / 4 * 3 - *size;
  // Whole groups of four symbols, then the last group on its own (it may end
  // in padding).
  const std::size_t groups = text.size() / 4;
  const std::size_t whole = groups == 0 ? 0 : (pad == 0 ? groups : groups - 1);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::size_t g = 0;
#if HL_X86_VECTORS
  const std::size_t clean = wide_groups(in, whole, o, out.size(), g);
  if (clean != g) return false;
  in += g * 4;
  o += g * 3;
#endif
  // Each symbol's six bits come from its own table, already in place; a
  // symbol outside the alphabet sets a bit above the 24 that carry.
  std::uint32_t bad = 0;
  for (; g < whole; ++g, in += 4, o += 3) {
    const std::uint32_t v = kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
    bad |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if ((bad & kBadSymbol) != 0) return false;  // "=" inside the text lands here too
  if (whole == groups) return true;
  // The padded last group: two or three symbols.
  const std::size_t symbols = 4 - pad;
  std::uint32_t v = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    v <<= 6;
    if (j >= symbols) continue;
    std::int8_t d = kDecode[in[j]];
    if (d < 0) return false;
    v |= static_cast<std::uint32_t>(d);
  }
  // The bits of the last symbol that carry no byte must be zero, or two
  // texts would decode to the same bytes.
  if (symbols == 2 && (v & 0xFFFF) != 0) return false;
  if (symbols == 3 && (v & 0xFF) != 0) return false;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (symbols == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  return true;
}

std::size_t base64_decode_prefix(std::string_view text, std::uint8_t* out) {
  const std::size_t groups = text.size() / 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t g = 0;
#if HL_X86_VECTORS
  // Where a wide step met the bad symbol, the groups go on one by one from
  // the step's start.
  std::size_t covered = 0;
  g = wide_groups(in, groups, out, groups * 3, covered);
#endif
  for (; g < groups; ++g) {
    const unsigned char* s = in + g * 4;
    const std::uint32_t v = kDecode0[s[0]] | kDecode1[s[1]] | kDecode2[s[2]] | kDecode3[s[3]];
    if ((v & kBadSymbol) != 0) break;
    out[g * 3] = static_cast<std::uint8_t>(v >> 16);
    out[g * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
    out[g * 3 + 2] = static_cast<std::uint8_t>(v);
  }
  return g * 4;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  const auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  Bytes out(*size);
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string hex_lower(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_lower(sha256(data)); }

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string out;
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080'8080'8080'8080u) != 0) break;
      i += 8;
    }
    if (i == n) break;
    unsigned c = byte(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      unsigned c1 = byte(i + 1);
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      unsigned c1 = byte(i + 1);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

namespace {

// Length of the Unicode white-space character (UTF-8) that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = u(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 ||
                                     u(2) == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = space_before(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[k])); };
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The sequence's length and the range its second byte must lie in.
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(text.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";  // one replacement for the maximal invalid part
    }
    i += k;
  }
  return out;
}

// Decodes one code point at i; on an invalid sequence returns U+FFFD and
// advances over its maximal valid prefix (at least one byte).
char32_t next_code_point_lossy(ByteView b, std::size_t& i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return U'\uFFFD';
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= b.size() || b[j] < lo || b[j] > hi) {
      i = j;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (b[j] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return cp;
}

Bytes utf16le_with_nul(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size() * 2 + 2);
  auto unit = [&](std::uint16_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  ByteView b = as_bytes(utf8);
  for (std::size_t i = 0; i < b.size();) {
    // A run of ASCII widens byte by byte, without decoding.
    if (b[i] < 0x80) {
      std::size_t end = i + 1;
      while (end < b.size() && b[end] < 0x80) ++end;
      const std::size_t at = out.size();
      out.resize(at + 2 * (end - i));
      for (std::uint8_t* o = out.data() + at; i < end; ++i, o += 2) {
        o[0] = b[i];
        o[1] = 0;
      }
      continue;
    }
    char32_t cp = next_code_point_lossy(b, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  unit(0);
  return out;
}

std::string utf8_from_utf16le(ByteView utf16) {
  std::string out;
  const std::size_t units = utf16.size() / 2;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    // A run of ASCII narrows unit by unit, without encoding.
    if (utf16[2 * i + 1] == 0 && utf16[2 * i] != 0 && utf16[2 * i] < 0x80) {
      std::size_t end = i;
      while (end < units && utf16[2 * end + 1] == 0 && utf16[2 * end] != 0 && utf16[2 * end] < 0x80) ++end;
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (char* o = out.data() + at; i < end; ++i) *o++ = static_cast<char>(utf16[2 * i]);
      --i;
      continue;
    }
    char32_t u = utf16[2 * i] | char32_t{utf16[2 * i + 1]} << 8;
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t lo = utf16[2 * i + 2] | char32_t{utf16[2 * i + 3]} << 8;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

}  // namespace hl
