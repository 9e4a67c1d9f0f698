#pragma once

// What both clipboard directions share: the size limit of the item's fields
// and the content digest. The time of the last phone write
// is CLIPBOARD_APPLIED_AT and the clipboard's own lock CLIPBOARD_LOCK
// (lib/globals.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/globals.hpp"

namespace hl {

// Each of text, html and image_base64 may be at most this many bytes.
inline constexpr std::uint64_t kClipboardFieldLimit = 10ull * (1ull << 30);

// A capture is skipped for this long after the phone wrote the clipboard.
inline constexpr std::int64_t kPhoneWriteQuietMs = 1'500;

// ClipboardItem and the current item, CLIPBOARD_ITEM, are in lib/globals.hpp.

// Lower-case hex SHA-256 of the text's UTF-8 bytes, none without a text.
std::optional<std::string> sha256_hex(const std::optional<std::string>& text);

}  // namespace hl
