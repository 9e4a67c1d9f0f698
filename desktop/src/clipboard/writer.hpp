#pragma once

// Puts a phone's clipboard item on the system clipboard.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "clipboard/formats.hpp"
#include "core/records.hpp"

namespace hl {

// How often a busy clipboard is tried again: the whole write (attempts, waits
// between them) and each opening (open_tries, open_wait).
struct ClipboardRetry {
  int attempts = 20;
  std::chrono::milliseconds wait{60};
  int open_tries = 6;
  std::chrono::milliseconds open_wait{5};
};

// Holds CLIPBOARD_LOCK for the whole write. "text": rich text when html is
// there (CF_UNICODETEXT with the plain alternative, then "HTML Format"), plain
// text otherwise, nothing without either; "image": the decoded picture as "PNG"
// and CF_DIBV5, nothing without image_base64; any other kind fails. Every failure
// is retried; after the last attempt the last error is returned. On success
// CLIPBOARD_APPLIED_AT is stamped before the lock is released, and the content
// digest of the item is returned: of the text for "text" (none without one),
// image_digest of the picture for "image" (none without one).
std::expected<std::optional<std::string>, std::string> write_system_clipboard(const ClipboardPayload& payload,
                                                                              const ClipboardRetry& retry = {});

// The placements of one attempt (each opens, empties, sets and closes).
std::expected<void, std::string> place_text(std::string_view text, const ClipboardRetry& retry = {});
std::expected<void, std::string> place_html(std::string_view fragment, std::string_view plain,
                                            const ClipboardRetry& retry = {});
// `png` is the image's own PNG file when it came as one (placed as it is);
// otherwise the pixels are encoded.
std::expected<void, std::string> place_image(const RgbaImage& image, std::optional<ByteView> png = std::nullopt,
                                             const ClipboardRetry& retry = {});

}  // namespace hl
