#pragma once

// What both clipboard directions share: the current clipboard item, the size
// limit of its fields and the content digest. The time of the last phone write
// is CLIPBOARD_APPLIED_AT and the clipboard's own lock CLIPBOARD_LOCK
// (lib/globals.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/global.hpp"

namespace hl {

// Each of text, html and image_base64 may be at most this many bytes.
inline constexpr std::uint64_t kClipboardFieldLimit = 10ull * (1ull << 30);

// A capture is skipped for this long after the phone wrote the clipboard.
inline constexpr std::int64_t kPhoneWriteQuietMs = 1'500;

struct ClipboardItem {
  std::string source = "desktop";  // "phone" after a phone write, "desktop" after a capture
  std::optional<std::string> content_type;  // "text" or "image"; none before the first item
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> image_base64;
  std::optional<std::string> hash;  // digest of what is on the system clipboard
  std::int64_t timestamp = 0;       // Unix ms: the phone's for phone items, the capture time otherwise
};

// The current clipboard item; memory only.
inline Global<ClipboardItem> CLIPBOARD_ITEM;

// Lower-case hex SHA-256 of the text's UTF-8 bytes, none without a text.
std::optional<std::string> sha256_hex(const std::optional<std::string>& text);

// A short, printable stand-in for a text from outside in a console line:
// control characters become "?", and it is cut to `max` bytes (on a character
// boundary) with "…" appended when longer.
std::string printable(std::string_view text, std::size_t max = 64);

}  // namespace hl
