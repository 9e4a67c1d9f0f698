#include "clipboard/writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "clipboard/feature.hpp"
#include "clipboard/item.hpp"
#include "core/encoding.hpp"
#include "core/sha256_stream.hpp"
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
// A format written ahead when it could be, else its bytes.
struct AheadOr {
  const std::optional<platform::PreparedFormat>& ahead;
  Format bytes;
};
std::expected<void, std::string> set_format(platform::ClipboardAccess& clip, const AheadOr& format) {
  return format.ahead ? clip.set(*format.ahead) : set_format(clip, format.bytes);
}

// Opens, empties, sets each format (format and bytes, text, or written ahead
// or else bytes) in order and closes.
template <class... Formats>
std::expected<void, std::string> place(const ClipboardRetry& retry, const Formats&... formats) {
  auto clip = open_with_retries(retry);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = clip->empty(); !r) return r;
  std::expected<void, std::string> result;
  ((result = result ? set_format(*clip, formats) : result), ...);
  return result;
}

// The thread beside a PNG's decoding: it writes the file into the clipboard
// folder and takes its digest, and writes there each part of the bitmap the
// decoder tells final, so that placing either is then a rename. Parts of the
// bitmap go first, so that little of it is left when the decoding ends; the
// digest fills the waits between them. What fails to be written ahead is
// written when placed.
class WriteAhead {
 public:
  WriteAhead(const Bytes& file, const Bytes& dib) : file_(file), dib_(dib) {}
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;
  ~WriteAhead() { finish(); }

  // Without a thread to be had, nothing is written ahead.
  void start() {
    auto started = start_thread([this] {
      try {
        run();
      } catch (const std::exception&) {
      }
    });
    if (started) thread_ = std::move(*started);
  }
  // The decoder's: the bitmap is final from `from` to its end.
  void final_from(std::size_t from) {
    {
      std::lock_guard lock(mutex_);
      final_from_ = from;
    }
    wake_.notify_one();
  }
  // No part comes any more (the decoding is over, done or failed): what was
  // told is written, the digest taken, and the thread joined.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      decoding_ = false;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Once finished: the formats written ahead (the bitmap only when whole)
  // and the file's digest, each none or empty when not to be had.
  std::optional<platform::PreparedFormat> png, dib;
  std::string digest;

 private:
  static constexpr std::size_t kHashPart = 256 * 1024;

  void run() {
    if (auto written = platform::PreparedFormat::write(platform::kFormatPng, file_)) png.emplace(std::move(*written));
    Sha256Stream sha;
    std::size_t hashed = 0;
    std::optional<platform::PreparedFormat> bitmap;
    bool bitmap_failed = false;
    std::size_t written_from = SIZE_MAX;  // the bitmap's file holds its bytes from here to its end
    std::unique_lock lock(mutex_);
    while (true) {
      if (const std::size_t from = final_from_; !bitmap_failed && from < written_from) {
        lock.unlock();
        if (!bitmap) {
          // The decoder sized the bitmap before it told the first part.
          written_from = dib_.size();
          if (auto reserved = platform::PreparedFormat::reserve(platform::kFormatDibV5, dib_.size()))
            bitmap.emplace(std::move(*reserved));
        }
        bitmap_failed = !bitmap || !bitmap->write_at(from, ByteView(dib_).subspan(from, written_from - from));
        written_from = from;
        lock.lock();
      } else if (hashed < file_.size()) {
        lock.unlock();
        const std::size_t n = std::min(kHashPart, file_.size() - hashed);
        sha.update(ByteView(file_).subspan(hashed, n));
        hashed += n;
        lock.lock();
      } else if (decoding_) {
        wake_.wait(lock);
      } else {
        break;
      }
    }
    lock.unlock();
    digest = sha.final_hex();
    if (bitmap && !bitmap_failed && written_from == 0) dib.emplace(std::move(*bitmap));
  }

  const Bytes& file_;
  const Bytes& dib_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t final_from_ = SIZE_MAX;  // none final yet
  bool decoding_ = true;
};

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
  // the file and the bitmap written ahead and the digest taken beside (see
  // WriteAhead); without a thread the digest is taken here after the
  // decoding. Other formats are decoded to RGBA, then encoded and laid out
  // from there.
  if (is_png_file(file)) {
    Bytes dib;
    WriteAhead ahead(file, dib);
    ahead.start();
    auto decoded = decode_png_to_dibv5(file, dib, [&ahead](std::size_t from) { ahead.final_from(from); });
    ahead.finish();  // before `file` and `dib` move
    if (!decoded) return std::unexpected("Failed to parse image: " + decoded.error());
    std::string digest = ahead.digest.empty() ? sha256_hex(file) : std::move(ahead.digest);
    return ClipboardPicture{std::move(file),      std::move(dib),       std::move(digest), {},
                            std::move(ahead.png), std::move(ahead.dib)};
  }
  auto decoded = decode_image(file);
  if (!decoded) return std::unexpected("Failed to parse image: " + decoded.error());
  auto png = encode_png(*decoded);
  if (!png) return std::unexpected("Failed to set image: " + png.error());
  std::string digest = sha256_hex(*png);
  Bytes dib = build_dibv5(*decoded);
  return ClipboardPicture{std::move(*png), std::move(dib), std::move(digest), std::move(file), std::nullopt,
                          std::nullopt};
}

std::expected<void, std::string> place_image(const ClipboardPicture& picture, const ClipboardRetry& retry) {
  return place(retry, AheadOr{picture.png_ahead, {platform::kFormatPng, picture.png}},
               AheadOr{picture.dib_ahead, {platform::kFormatDibV5, picture.dib}});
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
