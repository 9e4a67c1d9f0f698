#pragma once

// What both clipboard directions share: the current item, the time of the
// last phone write, the clipboard's own lock, the size limit of the item's
// fields and the content digest.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/global.hpp"

namespace hl {

// The current clipboard item, as both clipboard directions see it.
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
// Held for the whole of each read or write of the system clipboard.
inline std::mutex CLIPBOARD_LOCK;
// Unix milliseconds at which a phone item was last put on the clipboard.
inline Global<std::int64_t> CLIPBOARD_APPLIED_AT{0};

// Each of text, html and image_base64 may be at most this many bytes.
inline constexpr std::uint64_t kClipboardFieldLimit = 10ull * (1ull << 30);

// A capture is skipped for this long after the phone wrote the clipboard.
inline constexpr std::int64_t kPhoneWriteQuietMs = 1'500;

// Lower-case hex SHA-256 of the text's UTF-8 bytes, none without a text.
std::optional<std::string> sha256_hex(const std::optional<std::string>& text);

}  // namespace hl
