#include "clipboard/writer.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "clipboard/feature.hpp"
#include "clipboard/item.hpp"
#include "core/encoding.hpp"
#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "lib/threads.hpp"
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

using Format = std::pair<std::string_view, ByteView>;
// CF_UNICODETEXT of this UTF-8 text.
struct Text {
  std::string_view utf8;
};

std::expected<void, std::string> set_format(platform::ClipboardAccess& clip, const Format& format) {
  return clip.set(format.first, format.second);
}
std::expected<void, std::string> set_format(platform::ClipboardAccess& clip, const Text& text) {
  return clip.set_text(text.utf8);
}
std::expected<void, std::string> set_format(platform::ClipboardAccess& clip, const platform::PreparedFormat& format) {
  return clip.set(format);
}

// Opens, empties, sets each format (format and bytes, text, or prepared) in
// order and closes.
template <class... Formats>
std::expected<void, std::string> place(const ClipboardRetry& retry, const Formats&... formats) {
  auto clip = open_with_retries(retry);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = clip->empty(); !r) return r;
  std::expected<void, std::string> result;
  ((result = result ? set_format(*clip, formats) : result), ...);
  return result;
}

}  // namespace

std::expected<void, std::string> place_text(std::string_view text, const ClipboardRetry& retry) {
  return place(retry, Text{text});
}

std::expected<void, std::string> place_html(std::string_view fragment, std::string_view plain,
                                            const ClipboardRetry& retry) {
  std::string block = build_cf_html(fragment);
  return place(retry, Text{plain}, Format{platform::kFormatHtml, as_bytes(block)});
}

std::uint32_t ClipboardPicture::width() const { return dib[4] | dib[5] << 8 | dib[6] << 16 | std::uint32_t{dib[7]} << 24; }
std::uint32_t ClipboardPicture::height() const {
  return dib[8] | dib[9] << 8 | dib[10] << 16 | std::uint32_t{dib[11]} << 24;
}

std::expected<ClipboardPicture, std::string> clipboard_picture(Bytes file) {
  // A PNG is placed as it came and decoded straight into the bitmap's rows,
  // its digest taken as they come; other formats are decoded to RGBA, then
  // encoded and laid out from there.
  if (is_png_file(file)) {
    // The file goes into the clipboard folder and its digest is taken while
    // it is decoded (placing it is then a rename), on a thread when one is to
    // be had; without one the digest is taken here after the decoding, and
    // without one or when writing ahead fails, the file is written when
    // placed. Joined before `file` moves.
    std::optional<platform::PreparedFormat> png_ahead;
    std::string digest;
    auto ahead = start_thread([&file, &png_ahead, &digest] {
      try {
        if (auto written = platform::PreparedFormat::write(platform::kFormatPng, file)) png_ahead.emplace(std::move(*written));
        digest = sha256_hex(file);
      } catch (const std::exception&) {
      }
    });
    auto dib = decode_png_to_dibv5(file);
    if (ahead) ahead->join();
    if (!dib) return std::unexpected("Failed to parse image: " + dib.error());
    if (digest.empty()) digest = sha256_hex(file);
    return ClipboardPicture{std::move(file), std::move(*dib), std::move(digest), {}, std::move(png_ahead)};
  }
  auto decoded = decode_image(file);
  if (!decoded) return std::unexpected("Failed to parse image: " + decoded.error());
  auto png = encode_png(*decoded);
  if (!png) return std::unexpected("Failed to set image: " + png.error());
  std::string digest = sha256_hex(*png);
  Bytes dib = build_dibv5(*decoded);
  return ClipboardPicture{std::move(*png), std::move(dib), std::move(digest), std::move(file), std::nullopt};
}

std::expected<void, std::string> place_image(const ClipboardPicture& picture, const ClipboardRetry& retry) {
  const Format dib{platform::kFormatDibV5, picture.dib};
  if (picture.png_ahead) return place(retry, *picture.png_ahead, dib);
  return place(retry, Format{platform::kFormatPng, picture.png}, dib);
}

std::expected<WrittenClipboard, std::string> write_system_clipboard(ClipboardFeature& feature,
                                                                    const ClipboardPayload& payload,
                                                                    const ClipboardRetry& retry) {
  std::lock_guard lock(CLIPBOARD_LOCK);

  // The image is decoded once; every attempt then only places it.
  std::optional<std::expected<ClipboardPicture, std::string>> picture;
  if (payload.content_type == "image" && payload.image_base64) {
    auto file = base64_decode(*payload.image_base64);
    if (!file)
      picture.emplace(std::unexpected(std::string(
          "Failed to decode image base64: the text is not standard base64 with padding")));
    else
      picture.emplace(clipboard_picture(std::move(*file)));
  }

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
      if (!picture) return {};
      if (!*picture) return std::unexpected(picture->error());
      if (auto r = place_image(**picture, retry); !r) return std::unexpected("Failed to set image: " + r.error());
      out_line("📋 Set system clipboard image (" + std::to_string((*picture)->width()) + "x" +
               std::to_string((*picture)->height()) + ")");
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
      feature.CLIPBOARD_APPLIED_AT.set(unix_millis_now());
      if (payload.content_type != "image") return WrittenClipboard{sha256_hex(payload.text), nullptr};
      if (!picture) return WrittenClipboard{};
      // The picture is done with: its file moves into the item.
      ClipboardPicture& placed = **picture;
      Bytes& file = placed.other_file.empty() ? placed.png : placed.other_file;
      return WrittenClipboard{std::move(placed.digest), std::make_shared<const Bytes>(std::move(file))};
    }
    last_error = r.error();
    std::this_thread::sleep_for(retry.wait);
  }
  err_line("❌ Clipboard still busy after " + std::to_string(retry.attempts) + " retries - giving up: " + last_error);
  return std::unexpected(last_error);
}

}  // namespace hl
