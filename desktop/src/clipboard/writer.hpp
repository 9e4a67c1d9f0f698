#pragma once

// Puts a phone's clipboard item on the system clipboard.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/formats.hpp"
#include "core/records.hpp"
#include "platform/clipboard.hpp"

namespace hl::clipboard {
class ClipboardFeature;
}  // namespace hl::clipboard

namespace hl {

using clipboard::ClipboardFeature;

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
// the feature's CLIPBOARD_APPLIED_AT is stamped before the lock is released,
// and what the current item needs of the write is returned.
struct WrittenClipboard {
  // The content digest: of the text for "text" (none without one); for
  // "image" of the "PNG" placed, which a capture reads back (none without one).
  std::optional<std::string> digest;
  // The image file as it came from the phone ("image" only).
  std::shared_ptr<const Bytes> image;
};
std::expected<WrittenClipboard, std::string> write_system_clipboard(ClipboardFeature& feature,
                                                                    const ClipboardPayload& payload,
                                                                    const ClipboardRetry& retry = {});

// The placements of one attempt (each opens, empties, sets and closes).
std::expected<void, std::string> place_text(std::string_view text, const ClipboardRetry& retry = {});
std::expected<void, std::string> place_html(std::string_view fragment, std::string_view plain,
                                            const ClipboardRetry& retry = {});
// A picture as it is placed: its "PNG" file and its CF_DIBV5 bitmap, and the
// content digest of that PNG.
struct ClipboardPicture {
  Bytes png;
  Bytes dib;  // as build_dibv5 lays it out
  std::string digest;
  Bytes other_file;  // the file it came from when that is no PNG (else png is that file)
  // The "PNG" and CF_DIBV5 formats written ahead, while the picture was
  // decoded; none when that could not be done (then written when placed).
  std::optional<platform::PreparedFormat> png_ahead;
  std::optional<platform::PreparedFormat> dib_ahead;
  std::uint32_t width() const;
  std::uint32_t height() const;
};
// The picture of an image file from the phone. Errors: "Failed to parse image:
// <decoder error>", "Failed to set image: <encoder error>".
std::expected<ClipboardPicture, std::string> clipboard_picture(Bytes file);
std::expected<void, std::string> place_image(const ClipboardPicture& picture, const ClipboardRetry& retry = {});

}  // namespace hl
