#pragma once

// What both clipboard directions share: the current item's shape (the item
// itself and the time of the last phone write are the feature's,
// clipboard/feature.hpp), the clipboard's own lock, the size limit of the
// item's fields and the content digest.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace hl {

// The current clipboard item, as both clipboard directions see it.
struct ClipboardItem {
  std::string source = "desktop";  // "phone" after a phone write, "desktop" after a capture
  std::optional<std::string> content_type;  // "text" or "image"; none before the first item
  std::optional<std::string> text;
  std::optional<std::string> html;
  // The image file (for a desktop item a PNG), the image_base64 of the wire
  // in its bytes: a third smaller, and shared, not copied, by every reply.
  std::shared_ptr<const Bytes> image;
  std::optional<std::string> hash;  // digest of what is on the system clipboard
  std::int64_t timestamp = 0;       // Unix ms: the phone's for phone items, the capture time otherwise
};

// Held for the whole of each read or write of the system clipboard: there is
// one system clipboard, whichever feature object reads it.
inline std::mutex CLIPBOARD_LOCK;

// Each of text, html and image_base64 may be at most this many bytes.
inline constexpr std::uint64_t kClipboardFieldLimit = 10ull * (1ull << 30);

// The largest sealed body the phone sends on POST /clipboard. What we offer it
// on GET /clipboard is held to the same: the phone takes what it may send.
inline constexpr std::size_t kClipboardBodyLimit = std::size_t{64} << 20;
// The sealed GET /clipboard reply of an image item of `file_bytes` bytes, at
// most: the file in base64 inside the item's JSON (its texts empty), sealed
// with its tag, that in base64 inside the envelope's JSON.
constexpr std::uint64_t sealed_image_reply_bound(std::uint64_t file_bytes) {
  constexpr std::uint64_t kItemJson = 256, kEnvelopeJson = 128, kTag = 16;
  auto b64 = [](std::uint64_t n) { return (n + 2) / 3 * 4; };
  return b64(b64(file_bytes) + kItemJson + kTag) + kEnvelopeJson;
}
// The largest image file a capture offers the phone (a copied picture's PNG):
// 36 MiB less a little, so that its reply fits kClipboardBodyLimit.
inline constexpr std::uint64_t kOfferedImageMax = (std::uint64_t{36} << 20) - (std::uint64_t{1} << 16);
static_assert(sealed_image_reply_bound(kOfferedImageMax) <= kClipboardBodyLimit);
static_assert(sealed_image_reply_bound(kOfferedImageMax + (std::uint64_t{1} << 17)) > kClipboardBodyLimit);

// A capture waits this long after the phone wrote the clipboard, so that the
// change the phone's write made is not taken for a copy on the PC.
inline constexpr std::int64_t kPhoneWriteQuietMs = 1'500;

// Lower-case hex SHA-256 of the text's UTF-8 bytes, none without a text.
std::optional<std::string> sha256_hex(const std::optional<std::string>& text);

}  // namespace hl
