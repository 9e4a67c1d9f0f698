// The strict reader over JSON text. It reads in one pass, driven by the type
// being read, and stops at the first fault; the position in a message is that
// of the last byte consumed (or, for a fault in the byte looked at next, that
// byte), line and column counted from 1 with the column in bytes.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "cpu_features.hpp"
#if HL_X86_VECTORS
#include <immintrin.h>
#endif

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "json_internal.hpp"
#include "json_keys.hpp"

namespace hl {
namespace json_detail {
namespace {

// Whether any byte of eight may be a quote, a backslash or a control
// character: never false when one is (it may be true when none is).
constexpr std::uint64_t kOnes = 0x0101'0101'0101'0101u;
constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080u;
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; }
constexpr bool may_end_run(std::uint64_t word) {
  return (zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\')) |
          ((word - kOnes * 0x20) & ~word & kHighBits)) != 0;
}

#if HL_X86_VECTORS
// How many bytes from `p` on neither end a JSON string nor need unescaping,
// in whole steps of 64; `high` is set when one of them is not ASCII.
__attribute__((target("avx512bw"))) std::size_t plain_prefix_avx512(const unsigned char* p, std::size_t n,
                                                                    bool* high) {
  const __m512i quote = _mm512_set1_epi8('"'), backslash = _mm512_set1_epi8('\\'), space = _mm512_set1_epi8(0x20);
  __mmask64 seen = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(p + i);
    const __mmask64 stop = _mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                           _mm512_cmplt_epu8_mask(v, space);
    if (stop != 0) break;
    seen |= _mm512_movepi8_mask(v);
  }
  *high = seen != 0;
  return i;
}

// The same, four steps of 64 at a time while none of them holds an end (a
// long string: a sealed body's ciphertext, an image's base64), then single
// steps. Each byte is classed by one look-up of the whole register rather than
// three comparisons into masks: moving the masks out to be tested and joined
// made the comparisons the slowest pass over such a string, slower than the
// base64 decoding of it. The table marks the 128 ASCII characters that end a
// run; the look-up reads only a byte's low seven bits, so a byte above ASCII
// (never an end) is cleared by its own high bit.
constexpr auto kRunEnds = [] {
  std::array<std::uint8_t, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = c < 0x20 || c == '"' || c == '\\' ? 0x80 : 0;
  return t;
}();

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i run_ends(__m512i v, __m512i low, __m512i high) {
  return _mm512_andnot_si512(v, _mm512_permutex2var_epi8(low, v, high));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t plain_prefix_avx512vbmi(const unsigned char* p,
                                                                                         std::size_t n, bool* high) {
  const __m512i low_table = _mm512_loadu_si512(kRunEnds.data());
  const __m512i high_table = _mm512_loadu_si512(kRunEnds.data() + 64);
  __m512i seen = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    const __m512i a = _mm512_loadu_si512(p + i), b = _mm512_loadu_si512(p + i + 64);
    const __m512i c = _mm512_loadu_si512(p + i + 128), d = _mm512_loadu_si512(p + i + 192);
    const __m512i cd = _mm512_or_si512(run_ends(c, low_table, high_table), run_ends(d, low_table, high_table));
    // 0xFE: the three inputs OR-ed.
    const __m512i ends =
        _mm512_ternarylogic_epi64(run_ends(a, low_table, high_table), run_ends(b, low_table, high_table), cd, 0xFE);
    if (_mm512_movepi8_mask(ends) != 0) break;
    seen = _mm512_ternarylogic_epi64(seen, _mm512_or_si512(a, b), _mm512_or_si512(c, d), 0xFE);
  }
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(p + i);
    if (_mm512_movepi8_mask(run_ends(v, low_table, high_table)) != 0) break;
    seen = _mm512_or_si512(seen, v);
  }
  *high = _mm512_movepi8_mask(seen) != 0;
  return i;
}
#endif

// json_plain_prefix: sixteen bytes, then the widest steps the processor has,
// then eight bytes, then one.
std::size_t plain_run(std::string_view text, bool& high) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint64_t seen = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step while none of them ends the run.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1F);
  __m128i seen16 = _mm_setzero_si128();
#if HL_X86_VECTORS
  // Most strings (keys, names, ids) end within their first sixteen bytes; one
  // that goes on (a sealed body's ciphertext, an image's base64) is taken
  // sixty-four bytes a step after that first step.
  bool wide_tried = false;
#endif
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop)); stops != 0) {
      // The run ends inside these sixteen bytes (as most strings do): at the
      // first byte that stops it, without a second look at those before.
      const unsigned before = (1u << __builtin_ctz(stops)) - 1;
      high = (seen & kHighBits) != 0 || _mm_movemask_epi8(seen16) != 0 ||
             (static_cast<unsigned>(_mm_movemask_epi8(v)) & before) != 0;
      return i + static_cast<std::size_t>(__builtin_ctz(stops));
    }
    seen16 = _mm_or_si128(seen16, v);
    i += 16;
#if HL_X86_VECTORS
    if (!wide_tried && n - i >= 64 && cpu::has_avx512bw()) {
      wide_tried = true;
      bool wide_high = false;
      const auto* at = reinterpret_cast<const unsigned char*>(text.data() + i);
      i += cpu::has_avx512vbmi() ? plain_prefix_avx512vbmi(at, n - i, &wide_high)
                                 : plain_prefix_avx512(at, n - i, &wide_high);
      if (wide_high) seen |= kHighBits;
    }
#endif
  }
  if (_mm_movemask_epi8(seen16) != 0) seen |= kHighBits;
#endif
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (may_end_run(word)) break;
    seen |= word;
    i += 8;
  }
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\' || b < 0x20) break;
    seen |= b;
    ++i;
  }
  high = (seen & kHighBits) != 0;
  return i;
}

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// A base64 string decoded as it is read is one of at least this many symbols
// (shorter ones are decoded by their readers, with no loss).
constexpr std::size_t kBase64Probe = 4096;

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 128;

struct Fault {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A number as the text gave it.
struct Number {
  enum Kind { u64, i64, f64 } kind = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, bool last_key_wins = false)
      : text_(text), last_key_wins_(last_key_wins) {}

  const std::optional<Fault>& fault() const { return fault_; }

  // After the value: only white space may follow.
  bool end() {
    if (whitespace() >= 0) return peek_error(kTrailingCharacters);
    return true;
  }

  bool read_string(std::string& out) override {
    return read_str(out, "a string");
  }

  bool read_string_ref(JsonStringRef& out) override {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != '"') return peek_invalid_type("a string") || fix_position();
    eat();
    std::string unescaped;
    std::string_view plain;
    if (!parse_str(unescaped, &plain)) return fix_position();
    out = plain.data() != nullptr ? JsonStringRef::borrowed(plain) : JsonStringRef::owned(std::move(unescaped));
    return true;
  }

  // The symbols are decoded from the opening quote on while they are of the
  // alphabet; the string is then read on from the first that is not, as any
  // string is (none of those before could have ended it or needed
  // unescaping), so its faults and its text are a string's. The bytes stand
  // when the rest up to the closing quote is the canonical end of the text.
  // The first symbols are tried in a small buffer: a short string, or one that
  // is no base64, costs no buffer of the body's size.
  bool read_base64_ref(JsonBase64Ref& out) override {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    if (c != '"') return peek_invalid_type("a string") || fix_position();
    eat();
    const std::size_t start = index_;
    const std::string_view rest = text_.substr(start);
    std::array<std::uint8_t, kBase64Probe / 4 * 3> probe;
    std::string bytes;
    std::size_t symbols = base64_decode_prefix(rest.substr(0, kBase64Probe), probe.data());
    if (symbols == kBase64Probe) {
      // Room for every symbol the rest of the text could hold.
      bytes.resize_and_overwrite(rest.size() / 4 * 3, [&](char* buffer, std::size_t) {
        auto* o = reinterpret_cast<std::uint8_t*>(buffer);
        std::copy(probe.begin(), probe.end(), o);
        symbols += base64_decode_prefix(rest.substr(kBase64Probe), o + probe.size());
        return symbols / 4 * 3;
      });
    } else {
      symbols = 0;
    }
    index_ = start + symbols;
    std::string unescaped;
    std::string_view plain;
    if (!parse_str(unescaped, &plain)) return fix_position();
    if (plain.data() == nullptr) {
      out = JsonBase64Ref(JsonStringRef::owned(std::string(rest.substr(0, symbols)) + unescaped));
      return true;
    }
    const std::string_view text = rest.substr(0, symbols + plain.size());
    const auto tail = base64_decoded_size(plain);
    if (symbols == 0 || !tail) {
      out = JsonBase64Ref(JsonStringRef::borrowed(text));
      return true;
    }
    bool canonical = false;
    const std::size_t decoded = bytes.size();
    bytes.resize_and_overwrite(decoded + *tail, [&](char* buffer, std::size_t) {
      canonical = base64_decode_into(plain, std::span(reinterpret_cast<std::uint8_t*>(buffer) + decoded, *tail));
      return decoded + *tail;
    });
    out = canonical ? JsonBase64Ref(JsonStringRef::borrowed(text), std::move(bytes))
                    : JsonBase64Ref(JsonStringRef::borrowed(text));
    return true;
  }

  bool read_path(std::filesystem::path& out) override {
    std::string s;
    if (!read_str(s, "path string")) return false;
    out = std::filesystem::path(std::move(s));
    return true;
  }

  bool read_bool(bool& out) override {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    bool ok = false;
    if (c == 't') {
      eat();
      ok = ident("rue");
      out = true;
    } else if (c == 'f') {
      eat();
      ok = ident("alse");
      out = false;
    } else {
      ok = peek_invalid_type("a boolean");
    }
    return ok || fix_position();
  }

  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view type) override {
    Number n;
    if (!read_number(n, type)) return false;
    bool ok = true;
    switch (n.kind) {
      case Number::u64:
        if (n.u > static_cast<std::uint64_t>(max))
          ok = custom(invalid_value(found_unsigned(n.u), type));
        else
          out = static_cast<std::int64_t>(n.u);
        break;
      case Number::i64:
        if (n.i < min)
          ok = custom(invalid_value(found_signed(n.i), type));
        else
          out = n.i;
        break;
      case Number::f64: ok = custom(invalid_type(found_float(n.f), type)); break;
    }
    return ok || fix_position();
  }

  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type) override {
    Number n;
    if (!read_number(n, type)) return false;
    bool ok = true;
    switch (n.kind) {
      case Number::u64:
        if (n.u > max)
          ok = custom(invalid_value(found_unsigned(n.u), type));
        else
          out = n.u;
        break;
      case Number::i64: ok = custom(invalid_value(found_signed(n.i), type)); break;
      case Number::f64: ok = custom(invalid_type(found_float(n.f), type)); break;
    }
    return ok || fix_position();
  }

  bool read_double(double& out) override {
    Number n;
    if (!read_number(n, "f64")) return false;
    out = n.kind == Number::u64   ? static_cast<double>(n.u)
          : n.kind == Number::i64 ? static_cast<double>(n.i)
                                  : n.f;
    return true;
  }

  bool read_null(bool& is_null) override {
    is_null = false;
    if (whitespace() == 'n') {
      eat();
      if (!ident("ull")) return false;
      is_null = true;
    }
    return true;
  }

  bool read_any(nlohmann::ordered_json& out) override {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    bool ok = true;
    switch (c) {
      case 'n':
        eat();
        ok = ident("ull");
        out = nullptr;
        break;
      case 't':
        eat();
        ok = ident("rue");
        out = true;
        break;
      case 'f':
        eat();
        ok = ident("alse");
        out = false;
        break;
      case '"': {
        eat();
        std::string s;
        ok = parse_str(s);
        if (ok) out = std::move(s);
        break;
      }
      case '[': ok = read_any_array(out); break;
      case '{': ok = read_any_object(out); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool positive = c != '-';
          if (!positive) eat();
          Number n;
          ok = parse_integer(positive, n);
          if (ok) {
            if (n.kind == Number::u64)
              out = n.u;
            else if (n.kind == Number::i64)
              out = n.i;
            else
              out = n.f;
          }
        } else {
          ok = peek_error(kExpectedValue);
        }
    }
    return ok || fix_position();
  }

  bool read_record(const RecordShape& shape, void* record) override {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    bool ok = false;
    if (c == '[') {
      if (!enter()) return false;
      eat();
      ok = visit_record_array(shape, record);
      leave();
      ok = end_list(ok);
    } else if (c == '{') {
      if (!enter()) return false;
      eat();
      ok = visit_record_object(shape, record);
      leave();
      ok = end_object(ok);
    } else {
      ok = peek_invalid_type(record_expected(shape.name));
    }
    return ok || fix_position();
  }

  bool read_list(void* list, bool (*element)(Source&, void* list)) override {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    bool ok = false;
    if (c == '[') {
      if (!enter()) return false;
      eat();
      ok = true;
      bool first = true;
      for (;;) {
        int has = next_element(first);
        if (has < 0) {
          ok = false;
          break;
        }
        if (has == 0) break;
        if (!element(*this, list)) {
          ok = false;
          break;
        }
      }
      leave();
      ok = end_list(ok);
    } else {
      ok = peek_invalid_type("a sequence");
    }
    return ok || fix_position();
  }

 private:
  // --- bytes and positions
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  void eat() { ++index_; }
  int next() {
    int c = peek();
    if (c >= 0) ++index_;
    return c;
  }
  int whitespace() {
    for (;;) {
      int c = peek();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++index_;
      else
        return c;
    }
  }

  Fault at(std::string_view message, std::size_t i) const {
    Fault f{std::string(message), true, 1, 0};
    auto before = text_.substr(0, i);
    auto nl = before.rfind('\n');
    f.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    f.column = nl == std::string_view::npos ? i : i - nl - 1;
    return f;
  }
  // A fault in what has been consumed.
  bool error(std::string_view message) {
    fault_ = at(message, index_);
    return false;
  }
  // A fault in the byte looked at next.
  bool peek_error(std::string_view message) {
    fault_ = at(message, std::min(text_.size(), index_ + 1));
    return false;
  }
  // A fault of meaning; its position is where reading stands when it reaches
  // the enclosing value's end.
  bool custom(std::string message) {
    fault_ = Fault{std::move(message)};
    return false;
  }
  bool fix_position() {
    if (fault_ && !fault_->positioned) {
      auto f = at(fault_->message, index_);
      fault_ = std::move(f);
    }
    return false;
  }

  bool enter() {
    if (--depth_ == 0) return peek_error(kRecursionLimit);
    return true;
  }
  void leave() { ++depth_; }

  bool ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next();
      if (c < 0) return error(kEofValue);
      if (c != static_cast<unsigned char>(expected)) return error(kExpectedIdent);
    }
    return true;
  }

  // --- strings
  bool read_str(std::string& out, std::string_view expected) {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    bool ok = false;
    if (c == '"') {
      eat();
      out.clear();
      ok = parse_str(out);
    } else {
      ok = peek_invalid_type(expected);
    }
    return ok || fix_position();
  }

  bool decode_hex(std::uint32_t& out) {
    if (index_ + 4 > text_.size()) {
      index_ = text_.size();
      return error(kEofString);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(text_[index_]);
      ++index_;
      if (v < 0) return error(kInvalidEscape);
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    int c = next();
    switch (c) {
      case -1: return error(kEofString);
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return error(kInvalidEscape);
    }
    std::uint32_t n = 0;
    if (!decode_hex(n)) return false;
    if (n >= 0xdc00 && n <= 0xdfff) return error(kLoneSurrogate);
    if (n >= 0xd800 && n <= 0xdbff) {
      // A leading surrogate must be followed by an escaped trailing one.
      int b = peek();
      if (b < 0) return error(kEofString);
      eat();
      if (b != '\\') return error(kEndOfHexEscape);
      b = peek();
      if (b < 0) return error(kEofString);
      eat();
      if (b != 'u') return error(kEndOfHexEscape);
      std::uint32_t n2 = 0;
      if (!decode_hex(n2)) return false;
      if (n2 < 0xdc00 || n2 > 0xdfff) return error(kLoneSurrogate);
      n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
    }
    append_utf8(out, n);
    return true;
  }

  // The opening quote has been consumed. `out` is empty. With `plain` given, a
  // string that needs no unescaping is not copied into `out`: `plain` views it
  // in the text instead (and stays null otherwise).
  bool parse_str(std::string& out, std::string_view* plain = nullptr) {
    const std::size_t first = index_;
    std::size_t start = index_;
    // The bytes taken as they are, OR-ed together: with no high bit they are
    // ASCII, and what escapes add is valid UTF-8 by construction.
    std::uint64_t seen = 0;
    for (;;) {
      {
        bool high = false;
        index_ += plain_run(text_.substr(index_), high);
        if (high) seen |= kHighBits;
      }
      if (index_ == text_.size()) return error(kEofString);
      char b = text_[index_];
      if (b == '"') {
        const std::string_view run = text_.substr(start, index_ - start);
        ++index_;
        const bool borrow = plain != nullptr && start == first;  // no escape met
        if (borrow) {
          *plain = run;
        } else {
          out.append(run);
        }
        return (seen & kHighBits) == 0 || utf8_valid(borrow ? run : std::string_view(out)) ||
               error(kInvalidCodePoint);
      }
      if (b == '\\') {
        out.append(text_.substr(start, index_ - start));
        ++index_;
        if (!parse_escape(out)) return false;
        start = index_;
      } else {
        ++index_;
        return error(kControlCharacter);
      }
    }
  }

  // --- numbers
  bool read_number(Number& n, std::string_view expected) {
    int c = whitespace();
    if (c < 0) return peek_error(kEofValue);
    bool ok = false;
    if (c == '-') {
      eat();
      ok = parse_integer(false, n);
    } else if (c >= '0' && c <= '9') {
      ok = parse_integer(true, n);
    } else {
      ok = peek_invalid_type(expected);
    }
    return ok || fix_position();
  }

  static bool digit(int c) { return c >= '0' && c <= '9'; }

  // The sign has been consumed; start is where the digits begin.
  bool parse_integer(bool positive, Number& n) {
    std::size_t start = positive ? index_ : index_ - 1;
    int c = next();
    if (c < 0) return error(kEofValue);
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      if (digit(peek())) return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (digit(peek())) {
        auto d = static_cast<std::uint64_t>(peek() - '0');
        if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + d;
        eat();
      }
    } else {
      return error(kInvalidNumber);
    }
    bool is_float = overflow;
    if (peek() == '.') {
      eat();
      bool any = false;
      while (digit(peek())) {
        eat();
        any = true;
      }
      if (!any) return peek() < 0 ? peek_error(kEofValue) : peek_error(kInvalidNumber);
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      bool zero_mantissa =
          text_.substr(start, index_ - start).find_first_of("123456789") == std::string_view::npos;
      eat();
      bool positive_exp = peek() != '-';
      if (peek() == '+' || peek() == '-') eat();
      int d = next();
      if (d < 0) return error(kEofValue);
      if (!digit(d)) return error(kInvalidNumber);
      std::int64_t exp = d - '0';
      while (digit(peek())) {
        eat();
        exp = std::min<std::int64_t>(exp * 10 + (text_[index_ - 1] - '0'), INT64_MAX / 16);
        // An exponent beyond the 32-bit range is refused where it overflows.
        if (exp > INT32_MAX && positive_exp && !zero_mantissa) return error(kNumberOutOfRange);
      }
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        n.kind = Number::u64;
        n.u = significand;
      } else if (significand == 0 || significand > (static_cast<std::uint64_t>(INT64_MAX) + 1)) {
        // -0 and integers below the signed range are taken as floating point.
        n.kind = Number::f64;
        n.f = -static_cast<double>(significand);
      } else {
        n.kind = Number::i64;
        n.i = static_cast<std::int64_t>(0 - significand);
      }
      return true;
    }
    return to_double(text_.substr(start, index_ - start), n);
  }

  bool to_double(std::string_view lexeme, Number& n) {
    n.kind = Number::f64;
    double v = 0;
    auto body = lexeme.front() == '-' ? lexeme.substr(1) : lexeme;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Too large is refused; too small is zero.
      if (magnitude(body) > 0) return error(kNumberOutOfRange);
      v = 0;
    } else if (ec != std::errc() || ptr != body.data() + body.size() || std::isinf(v)) {
      return error(kNumberOutOfRange);
    }
    n.f = lexeme.front() == '-' ? -v : v;
    return true;
  }

  // The decimal exponent of the first significant digit, well enough to tell
  // overflow from underflow.
  static long long magnitude(std::string_view body) {
    auto e = body.find_first_of("eE");
    long long exp = 0;
    if (e != std::string_view::npos) {
      auto rest = body.substr(e + 1);
      bool neg = !rest.empty() && rest.front() == '-';
      if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
      for (char ch : rest) exp = std::min<long long>(exp * 10 + (ch - '0'), 1LL << 40);
      if (neg) exp = -exp;
    }
    auto mant = body.substr(0, e);
    auto dot = mant.find('.');
    auto int_part = mant.substr(0, dot);
    auto first = int_part.find_first_not_of('0');
    if (first != std::string_view::npos)
      return exp + static_cast<long long>(int_part.size() - first);
    if (dot == std::string_view::npos) return exp;
    auto frac = mant.substr(dot + 1);
    auto nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return -(1LL << 40);
    return exp - static_cast<long long>(nz);
  }

  // --- the type error for the value that stands next
  bool peek_invalid_type(std::string_view expected) {
    int c = peek();
    std::string found;
    switch (c) {
      case 'n':
        eat();
        if (!ident("ull")) return false;
        found = found_null();
        break;
      case 't':
        eat();
        if (!ident("rue")) return false;
        found = found_bool(true);
        break;
      case 'f':
        eat();
        if (!ident("alse")) return false;
        found = found_bool(false);
        break;
      case '"': {
        eat();
        std::string s;
        if (!parse_str(s)) return false;
        found = found_string(s);
        break;
      }
      case '[': found = found_sequence(); break;
      case '{': found = found_map(); break;
      default:
        if (c == '-' || digit(c)) {
          bool positive = c != '-';
          if (!positive) eat();
          Number n;
          if (!parse_integer(positive, n)) return false;
          found = n.kind == Number::u64   ? found_unsigned(n.u)
                  : n.kind == Number::i64 ? found_signed(n.i)
                                          : found_float(n.f);
        } else {
          return peek_error(kExpectedValue);
        }
    }
    custom(invalid_type(found, expected));
    return fix_position();
  }

  // --- lists and objects
  // 1: an element follows; 0: the list ends; -1: a fault.
  int next_element(bool& first) {
    int c = whitespace();
    if (c < 0) return peek_error(kEofList) ? 0 : -1;
    if (c == ']') return 0;
    if (first) {
      first = false;
      return 1;
    }
    if (c != ',') return peek_error(kExpectedListCommaOrEnd) ? 0 : -1;
    eat();
    c = whitespace();
    if (c == ']') return peek_error(kTrailingComma) ? 0 : -1;
    if (c < 0) return peek_error(kEofValue) ? 0 : -1;
    return 1;
  }

  // 1: a key was read into key; 0: the object ends; -1: a fault.
  int next_key(bool& first, std::string& key) {
    std::string_view view;
    const int has = next_key(first, key, view);
    if (has == 1 && view.data() != key.data()) key.assign(view);
    return has;
  }

  // As above, the key viewed in `key`: in the text when it has no escape,
  // else in `unescaped`.
  int next_key(bool& first, std::string& unescaped, std::string_view& key) {
    int c = whitespace();
    if (c == '}') return 0;
    if (c < 0) return peek_error(kEofObject) ? 0 : -1;
    if (c == ',' && !first) {
      eat();
      c = whitespace();
    } else if (first) {
      first = false;
    } else {
      return peek_error(kExpectedObjectCommaOrEnd) ? 0 : -1;
    }
    if (c == '"') {
      eat();
      unescaped.clear();
      std::string_view plain;
      if (!parse_str(unescaped, &plain)) return -1;
      key = plain.data() != nullptr ? plain : std::string_view(unescaped);
      return 1;
    }
    if (c == '}') return peek_error(kTrailingComma) ? 0 : -1;
    if (c < 0) return peek_error(kEofValue) ? 0 : -1;
    return peek_error(kKeyMustBeString) ? 0 : -1;
  }

  bool colon() {
    int c = whitespace();
    if (c == ':') {
      eat();
      return true;
    }
    if (c < 0) return peek_error(kEofObject);
    return peek_error(kExpectedColon);
  }

  // Runs after a list's elements, also after a fault in them (it may consume
  // the closing bracket, which places a fault of meaning after it); the first
  // fault wins.
  bool end_list(bool ok) {
    auto kept = fault_;
    bool end_ok = [&] {
      int c = whitespace();
      if (c == ']') {
        eat();
        return true;
      }
      if (c == ',') {
        eat();
        return whitespace() == ']' ? peek_error(kTrailingComma) : peek_error(kTrailingCharacters);
      }
      if (c < 0) return peek_error(kEofList);
      return peek_error(kTrailingCharacters);
    }();
    if (!ok) {
      fault_ = std::move(kept);
      return false;
    }
    return end_ok;
  }

  bool end_object(bool ok) {
    auto kept = fault_;
    bool end_ok = [&] {
      int c = whitespace();
      if (c == '}') {
        eat();
        return true;
      }
      if (c == ',') return peek_error(kTrailingComma);
      if (c < 0) return peek_error(kEofObject);
      return peek_error(kTrailingCharacters);
    }();
    if (!ok) {
      fault_ = std::move(kept);
      return false;
    }
    return end_ok;
  }

  bool visit_record_array(const RecordShape& shape, void* record) {
    bool first = true;
    for (std::size_t i = 0; i < shape.count; ++i) {
      int has = next_element(first);
      if (has < 0) return false;
      if (has == 0) {
        if (shape.fields[i].absent_in_array) continue;
        return custom(invalid_length(i, record_array_expected(shape.name, shape.count)));
      }
      if (!shape.fields[i].read(*this, record)) return false;
    }
    return true;
  }

  bool visit_record_object(const RecordShape& shape, void* record) {
    // Which fields have been given: a word of bits for a record of up to 64
    // fields (every record so far), else a list.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_list(shape.count > 64 ? shape.count : 0, false);
    const auto seen = [&](std::size_t i) { return shape.count > 64 ? bool(seen_list[i]) : (seen_bits >> i & 1) != 0; };
    bool first = true;
    std::string unescaped;
    std::string_view key;
    // Keys come in declared order as a rule (the writer's): the field after
    // the last one found is tried first.
    std::size_t hint = 0;
    for (;;) {
      int has = next_key(first, unescaped, key);
      if (has < 0) return false;
      if (has == 0) break;
      std::size_t i = hint;
      if (i >= shape.count || shape.fields[i].key != key)
        for (i = 0; i < shape.count && shape.fields[i].key != key;) ++i;
      if (i == shape.count) {
        if (!colon() || !skip_value()) return false;
        continue;
      }
      if (seen(i)) return custom(duplicate_field(key));
      if (!colon() || !shape.fields[i].read(*this, record)) return false;
      if (shape.count > 64)
        seen_list[i] = true;
      else
        seen_bits |= std::uint64_t{1} << i;
      hint = i + 1;
    }
    for (std::size_t i = 0; i < shape.count; ++i)
      if (!seen(i) && !shape.fields[i].absent_in_object)
        return custom(missing_field(shape.fields[i].key));
    return true;
  }

  bool read_any_array(nlohmann::ordered_json& out) {
    if (!enter()) return false;
    eat();
    out = nlohmann::ordered_json::array();
    bool ok = true;
    bool first = true;
    for (;;) {
      int has = next_element(first);
      if (has <= 0) {
        ok = has == 0;
        break;
      }
      nlohmann::ordered_json element;
      if (!read_any(element)) {
        ok = false;
        break;
      }
      out.push_back(std::move(element));
    }
    leave();
    return end_list(ok);
  }

  bool read_any_object(nlohmann::ordered_json& out) {
    if (!enter()) return false;
    eat();
    out = nlohmann::ordered_json::object();
    // Appended in reading order without nlohmann's own (linear) key search;
    // the key set finds a key given twice.
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    auto key_at = [&](std::size_t i) -> std::string_view { return (members.begin() + static_cast<std::ptrdiff_t>(i))->first; };
    KeySet seen;
    bool ok = true;
    bool first = true;
    std::string key;
    for (;;) {
      int has = next_key(first, key);
      if (has <= 0) {
        ok = has == 0;
        break;
      }
      const std::optional<std::size_t> earlier = seen.find(key, key_at);
      if (earlier && !last_key_wins_) {
        ok = custom(duplicate_field(key));
        break;
      }
      nlohmann::ordered_json value;
      if (!colon() || !read_any(value)) {
        ok = false;
        break;
      }
      if (earlier) {
        (members.begin() + static_cast<std::ptrdiff_t>(*earlier))->second = std::move(value);
        continue;
      }
      members.emplace_back(std::move(key), std::move(value));
      seen.add(members.back().first, key_at);
    }
    leave();
    return end_object(ok);
  }

  // --- skipping a value whose key names no field: well-formedness only.
  bool skip_integer() {
    int c = next();
    if (c == '0') {
      if (digit(peek())) return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (digit(peek())) eat();
    } else {
      return error(kInvalidNumber);
    }
    if (peek() == '.') {
      eat();
      bool any = false;
      while (digit(peek())) {
        eat();
        any = true;
      }
      if (!any) return peek_error(kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      if (!digit(next())) return error(kInvalidNumber);
      while (digit(peek())) eat();
    }
    return true;
  }

  bool skip_escape() {
    int c = next();
    switch (c) {
      case -1: return error(kEofString);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        std::uint32_t n = 0;
        return decode_hex(n);
      }
      default: return error(kInvalidEscape);
    }
  }

  bool skip_str() {
    for (;;) {
      while (index_ < text_.size()) {
        auto b = static_cast<unsigned char>(text_[index_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++index_;
      }
      if (index_ == text_.size()) return error(kEofString);
      char b = text_[index_];
      if (b == '"') {
        ++index_;
        return true;
      }
      if (b != '\\') return error(kControlCharacter);
      ++index_;
      if (!skip_escape()) return false;
    }
  }

  // Iterative, with an explicit stack of open brackets.
  bool skip_value() {
    std::vector<char> open;
    std::optional<char> enclosing;
    for (;;) {
      int c = whitespace();
      if (c < 0) return peek_error(kEofValue);
      std::optional<char> frame;
      switch (c) {
        case 'n': eat(); if (!ident("ull")) return false; break;
        case 't': eat(); if (!ident("rue")) return false; break;
        case 'f': eat(); if (!ident("alse")) return false; break;
        case '-': eat(); if (!skip_integer()) return false; break;
        case '"': eat(); if (!skip_str()) return false; break;
        case '[':
        case '{':
          if (enclosing) open.push_back(*enclosing);
          enclosing.reset();
          eat();
          frame = static_cast<char>(c);
          break;
        default:
          if (!digit(c)) return peek_error(kExpectedValue);
          if (!skip_integer()) return false;
      }
      bool accept_comma = false;
      char current = 0;
      if (frame) {
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!open.empty()) {
        accept_comma = true;
        current = open.back();
        open.pop_back();
      } else {
        return true;
      }
      for (;;) {
        int d = whitespace();
        if (d == ',' && accept_comma) {
          eat();
          break;
        }
        bool closes = (d == ']' && current == '[') || (d == '}' && current == '{');
        if (!closes) {
          if (d < 0) return peek_error(current == '[' ? kEofList : kEofObject);
          if (accept_comma)
            return peek_error(current == '[' ? kExpectedListCommaOrEnd
                                             : kExpectedObjectCommaOrEnd);
          break;
        }
        eat();
        if (open.empty()) return true;
        current = open.back();
        open.pop_back();
        accept_comma = true;
      }
      if (current == '{') {
        int d = whitespace();
        if (d < 0) return peek_error(kEofObject);
        if (d != '"') return peek_error(kKeyMustBeString);
        eat();
        if (!skip_str()) return false;
        d = whitespace();
        if (d < 0) return peek_error(kEofObject);
        if (d != ':') return peek_error(kExpectedColon);
        eat();
      }
      enclosing = current;
    }
  }

  std::string_view text_;
  // Generic values only: a key given twice keeps its last value.
  bool last_key_wins_ = false;
  std::size_t index_ = 0;
  int depth_ = kMaxDepth;
  std::optional<Fault> fault_;
};

std::string message_of(const Fault& f) {
  if (!f.positioned) return f.message;
  return f.message + " at line " + std::to_string(f.line) + " column " + std::to_string(f.column);
}

}  // namespace

std::expected<void, std::string> read_text(std::string_view text, ReadFn fn, void* target, bool last_key_wins) {
  TextSource src(text, last_key_wins);
  if (fn(src, target) && src.end()) return {};
  if (!src.fault()) return std::unexpected(std::string("the JSON text could not be read"));
  return std::unexpected(message_of(*src.fault()));
}

std::expected<void, std::string> read_text(std::string_view text, ReadFn fn, void* target) {
  return read_text(text, fn, target, false);
}

}  // namespace json_detail

std::size_t json_plain_prefix(std::string_view text, bool& high) { return json_detail::plain_run(text, high); }

std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text) {
  nlohmann::ordered_json out;
  if (auto r = json_detail::read_text(text, &json_detail::read_erased<nlohmann::ordered_json>,
                                      &out);
      !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<nlohmann::ordered_json, std::string> parse_json_value(std::string_view text) {
  nlohmann::ordered_json out;
  if (auto r = json_detail::read_text(text, &json_detail::read_erased<nlohmann::ordered_json>, &out,
                                      /*last_key_wins=*/true);
      !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace hl
