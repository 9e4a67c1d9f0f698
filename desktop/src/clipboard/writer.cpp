#include "clipboard/writer.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "clipboard/item.hpp"
#include "core/encoding.hpp"
#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "platform/clipboard.hpp"

namespace hl {

namespace {

std::expected<platform::ClipboardAccess, std::string> open_with_retries(const ClipboardRetry& retry) {
  std::string last = "The clipboard could not be opened.";
  for (int i = 0; i < std::max(1, retry.open_tries); ++i) {
    if (i > 0) std::this_thread::sleep_for(retry.open_wait);
    auto clip = platform::ClipboardAccess::open();
    if (clip) return clip;
    last = clip.error();
  }
  return std::unexpected(last);
}

// Opens, empties, sets each (format, bytes) in order and closes.
template <class... Formats>
std::expected<void, std::string> place(const ClipboardRetry& retry, const Formats&... formats) {
  auto clip = open_with_retries(retry);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = clip->empty(); !r) return r;
  std::expected<void, std::string> result;
  ((result = result ? clip->set(formats.first, formats.second) : result), ...);
  return result;
}

using Format = std::pair<std::string_view, ByteView>;

// Work done on a thread of its own while the caller goes on, or here when no
// thread can be started. Whatever the work reads must outlive the future.
template <class Work>
auto beside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    std::promise<decltype(work())> done;
    done.set_value(work());
    return done.get_future();
  }
}

}  // namespace

std::expected<void, std::string> place_text(std::string_view text, const ClipboardRetry& retry) {
  Bytes utf16 = utf16le_with_nul(text);
  return place(retry, Format{platform::kFormatUnicodeText, utf16});
}

std::expected<void, std::string> place_html(std::string_view fragment, std::string_view plain,
                                            const ClipboardRetry& retry) {
  Bytes utf16 = utf16le_with_nul(plain);
  std::string block = build_cf_html(fragment);
  return place(retry, Format{platform::kFormatUnicodeText, utf16}, Format{platform::kFormatHtml, as_bytes(block)});
}

std::expected<void, std::string> place_image(const RgbaImage& image, std::optional<ByteView> png,
                                             const ClipboardRetry& retry) {
  Bytes encoded;
  if (!png) {
    auto e = encode_png(image);
    if (!e) return std::unexpected(e.error());
    encoded = std::move(*e);
    png = ByteView(encoded);
  }
  // The bitmap is built while the PNG is placed.
  std::future<Bytes> dib = beside([&image] { return build_dibv5(image); });
  auto clip = open_with_retries(retry);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = clip->empty(); !r) return r;
  if (auto r = clip->set(platform::kFormatPng, *png); !r) return r;
  return clip->set(platform::kFormatDibV5, dib.get());
}

std::expected<std::optional<std::string>, std::string> write_system_clipboard(const ClipboardPayload& payload,
                                                                              const ClipboardRetry& retry) {
  std::lock_guard lock(CLIPBOARD_LOCK);

  // The image is decoded once; every attempt then only places it.
  std::optional<std::expected<RgbaImage, std::string>> image;
  std::optional<Bytes> file;
  if (payload.content_type == "image" && payload.image_base64) {
    file = base64_decode(*payload.image_base64);
    if (!file)
      image = std::unexpected(std::string(
          "Failed to decode image base64: the text is not standard base64 with padding"));
    else if (auto decoded = decode_image(*file); !decoded)
      image = std::unexpected("Failed to parse image: " + decoded.error());
    else
      image = std::move(*decoded);
  }

  // The picture's digest (SHA-256 over every pixel) is only needed once the
  // clipboard holds the picture: it is worked out beside the placing.
  std::future<std::string> digest;
  if (image && *image) digest = beside([&picture = **image] { return image_digest(picture); });

  auto attempt = [&]() -> std::expected<void, std::string> {
    if (payload.content_type == "text") {
      if (payload.html) {
        if (auto r = place_html(*payload.html, payload.text.value_or(""), retry); !r)
          return std::unexpected("Failed to set html: " + r.error());
        out_line("📋 Set system clipboard HTML (" + std::to_string(payload.html->size()) + " bytes)");
      } else if (payload.text) {
        if (auto r = place_text(*payload.text, retry); !r)
          return std::unexpected("Failed to set text: " + r.error());
        // Clipboard contents are often passwords: the length only, never the text.
        out_line("📋 Set system clipboard text (" + std::to_string(payload.text->size()) + " bytes)");
      }
      return {};
    }
    if (payload.content_type == "image") {
      if (!image) return {};
      if (!*image) return std::unexpected(image->error());
      // A PNG from the phone is placed as it came; other formats are encoded.
      std::optional<ByteView> png;
      if (is_png_file(*file)) png = ByteView(*file);
      if (auto r = place_image(**image, png, retry); !r) return std::unexpected("Failed to set image: " + r.error());
      out_line("📋 Set system clipboard image (" + std::to_string((*image)->width) + "x" +
               std::to_string((*image)->height) + ")");
      return {};
    }
    return std::unexpected("Unknown content_type: " + printable(payload.content_type, kShownFieldMax));
  };

  std::string last_error = "clipboard write failed";
  for (int i = 0; i < retry.attempts; ++i) {
    auto r = attempt();
    if (r) {
      // Stamped before CLIPBOARD_LOCK is released: a capture woken by this very
      // write takes the lock after us and so always sees the stamp.
      CLIPBOARD_APPLIED_AT.set(unix_millis_now());
      if (payload.content_type == "image") return image ? std::optional(digest.get()) : std::nullopt;
      return sha256_hex(payload.text);
    }
    last_error = r.error();
    std::this_thread::sleep_for(retry.wait);
  }
  err_line("❌ Clipboard still busy after " + std::to_string(retry.attempts) + " retries - giving up: " + last_error);
  return std::unexpected(last_error);
}

}  // namespace hl
