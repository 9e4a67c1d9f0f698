// The updater's version order and its reading of publication dates.

#include <algorithm>
#include <charconv>

#include "core/encoding.hpp"
#include "platform/updater.hpp"

namespace hl::platform {
namespace {

// Empty text is not a number, so the missing middle part of "1..3" becomes 0 in number_part.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// One part of the triple: one leading "+" and decimal digits within 64 bits,
// anything else 0.
std::uint64_t number_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (!all_digits(part)) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Overflow gives 0 rather than a wrapped value: 18446744073709551616 is one past the 64-bit
  // range, so from_chars reports an error.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Numeric identifiers compare by value (without converting: they may be longer
// than 64 bits), and below alphanumeric ones; those compare in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Once leading zeros are gone the longer number is the larger, and equal lengths order as
    // text: "2" is below "11" by length, and "01" equals "1". The last digit stays, so "00"
    // becomes "0".
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Fails when fewer than n characters remain, and writes out only on success.
bool read_fixed(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size() || !all_digits(s.substr(at, n))) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) out = out * 10 + static_cast<unsigned>(s[at + i] - '0');
  return true;
}

// The month indexes the table, so it must be 1 to 12; parse_rfc3339 tests that earlier in the same
// condition.
unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release.
  const bool release_a = a.pre_release.empty();
  const bool release_b = b.pre_release.empty();
  // false orders below true, so the side with identifiers is the older one; two releases come out
  // equal.
  if (release_a || release_b) return release_a <=> release_b;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // When the shared identifiers are equal the longer list is newer: "alpha" is older than
  // "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

// Has no failure result: parts that are missing or unreadable become 0 and a fourth part is
// ignored. "v1.0.2-rc.1+build.7" gives 1.0.2 with the identifiers "rc" and "1".
Version parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);

  std::string_view core = text;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    pre = pre.substr(0, pre.find('+'));
  }
  // Build metadata starts at a "+" that does not open a part ("1.0.2+7").
  for (std::size_t i = 1; i < core.size(); ++i) {
    // In "+1.+2.+3" each "+" opens a part and is left for number_part. In "++1.2.3" both signs
    // stay as well, but number_part drops just one, so that part reads as 0.
    if (core[i] == '+' && core[i - 1] != '.' && core[i - 1] != '+') {
      core = core.substr(0, i);
      break;
    }
  }

  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    *parts[i] = number_part(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    v.pre_release.emplace_back(pre.substr(0, dot));
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

// Strict where parse_version is lenient: 19 fixed characters, an optional fraction, then a
// required offset that must end the text. A second of 60 is refused.
std::optional<UpdateDate> parse_rfc3339(std::string_view s) {
  UpdateDate d;
  unsigned year = 0;
  // The length test has to stand before the separators are indexed, as s[16] is out of range for a
  // short text.
  if (!read_fixed(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  d.year = static_cast<int>(year);
  if (!read_fixed(s, 5, 2, d.month) || !read_fixed(s, 8, 2, d.day) || !read_fixed(s, 11, 2, d.hour) ||
      !read_fixed(s, 14, 2, d.minute) || !read_fixed(s, 17, 2, d.second))
    return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59)
    return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t digits = 0;
    std::uint32_t nanos = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are counted but not added, which keeps nanos within 32 bits until
      // the count refuses them below.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" reads as 5 and takes eight more factors of ten,
    // giving 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    d.nanosecond = nanos;
  }
  if (at >= s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    d.offset_seconds = 0;
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    unsigned oh = 0;
    unsigned om = 0;
    if (!read_fixed(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !read_fixed(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "-08:00" gives -28800 and "+02:30" gives 9000.
    d.offset_seconds = (s[at] == '-' ? -1 : 1) * static_cast<int>(oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return d;
}

}  // namespace hl::platform
