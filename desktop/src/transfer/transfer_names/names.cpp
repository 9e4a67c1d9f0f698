#include "transfer/transfer_names/names.hpp"

#include "core/bytes.hpp"
#include "core/encoding.hpp"

namespace hl::transfer_names {
namespace {

constexpr std::string_view kFallback = "file";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass: "%" and two hex digits become the byte they spell; anything else,
// a lone "%" included, is copied. The bytes are then read as UTF-8.
std::string percent_decode_pass(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(std::string_view(bytes));
}

bool reserved_char(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<':
    case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

bool dropped_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The stem (before the first full stop, trailing white space removed) names
// a device when it is CON, PRN, AUX or NUL, or COM or LPT and one digit.
bool reserved_stem(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  stem = trim_unicode_space(stem);  // leading white space is already gone
  const std::string up = ascii_upper(stem);
  if (up.size() == 3) return up == "CON" || up == "PRN" || up == "AUX" || up == "NUL";
  if (up.size() == 4) return (up.starts_with("COM") || up.starts_with("LPT")) && ascii_digit(up[3]);
  return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string filter_filename_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const ByteView bytes = as_bytes(text);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t before = i;
    const char32_t c = next_code_point_lossy(bytes, i);
    if (dropped_char(c)) continue;
    if (reserved_char(c)) {
      out.push_back('_');
    } else if (c == U'\uFFFD' && !(i - before == 3 && bytes[before] == 0xEF)) {
      append_utf8(out, c);  // an invalid sequence stands as one U+FFFD
    } else {
      out.append(text.substr(before, i - before));
    }
  }
  return out;
}

std::string sanitize_filename(std::string_view name) {
  // Percent escapes, at most two passes, stopping early when a pass changes nothing.
  std::string text(name);
  for (int pass = 0; pass < 2 && text.find('%') != std::string::npos; ++pass) {
    std::string decoded = percent_decode_pass(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  // Characters, white space at both ends, trailing full stops and spaces.
  std::string cleaned(trim_unicode_space(filter_filename_chars(text)));
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  // Nothing left.
  if (cleaned.empty()) return std::string(kFallback);
  // Device stems.
  if (reserved_stem(cleaned)) return "_" + cleaned;
  return cleaned;
}

std::optional<std::string> next_clean_path_component(std::string_view& rest) {
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view part = trim_unicode_space(rest.substr(0, end));
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == "." || part == "..") continue;
    return sanitize_filename(part);
  }
  return std::nullopt;
}

std::string sanitize_relative_path(std::string_view path) {
  std::string out;
  std::string_view rest = path;
  while (auto part = next_clean_path_component(rest)) {
    if (!out.empty()) out.push_back('/');
    out += *part;
  }
  return out.empty() ? std::string(kFallback) : out;
}

bool is_plain_relative_path(std::string_view rel_path) {
  if (rel_path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel_path.find('/', start);
    const std::string_view part = rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        part.find(':') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string stem(has_extension ? name.substr(0, dot) : name);
  if (stem.empty()) stem = kFallback;
  std::string out = stem + " (" + std::to_string(n) + ")";
  if (has_extension) out += "." + std::string(name.substr(dot + 1));
  return out;
}

}  // namespace hl::transfer_names
