#include "clipboard/listener.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/feature.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/item.hpp"
#include "core/encoding.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "platform/clipboard.hpp"

namespace hl {

namespace {

std::optional<platform::ClipboardAccess> open_clipboard(int tries) {
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (auto clip = platform::ClipboardAccess::open()) return std::move(*clip);
  }
  return std::nullopt;
}

// What one capture read under CLIPBOARD_LOCK: a text with its digest, or an
// image as its PNG file (offered so, or made from the bitmap outside the lock).
struct Content {
  std::string content_type;
  std::string digest;  // a text's; an image's is taken outside the lock
  std::optional<std::string> text;
  Bytes png;
  std::optional<RgbaImage> bitmap;
};

// Why a read gave no content.
enum class NoContent {
  none,         // nothing for the phone
  phone_wrote,  // the phone wrote meanwhile: read again once its quiet time is over
};

// The largest bitmap read: the most pixels any image may have, with room for
// the largest header, masks and palette.
constexpr std::uint64_t kBitmapReadMax = kMaxImagePixels * 4 + 4096;

// A copied image too large for the phone is said once, not at every capture
// that meets it again until something else is copied.
std::atomic<std::uint64_t> g_refused_size{0};

void say_image_too_large(std::uint64_t size) {
  if (g_refused_size.exchange(size) == size) return;
  err_line("📋 clipboard: the copied image is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kOfferedImageMax) + " the phone can take; it is not offered to the phone");
}

// The picture on the clipboard: "PNG" as it is offered when there (its header
// checked, not decoded), else CF_DIBV5 as RGBA for encoding.
std::optional<Content> clipboard_image(const platform::ClipboardAccess& clip) {
  const bool png = clip.available(platform::kFormatPng);
  auto file = clip.get_at_most(png ? platform::kFormatPng : platform::kFormatDibV5,
                               png ? kOfferedImageMax : kBitmapReadMax);
  if (!file) {
    if (png && file.error().over_limit) say_image_too_large(*file.error().over_limit);
    return std::nullopt;
  }
  if (png) {
    if (!check_png_file(*file)) return std::nullopt;
    return Content{.content_type = "image", .png = std::move(*file)};
  }
  auto img = parse_dib(*file);
  if (!img || img->width == 0 || img->height == 0 || img->pixels.size() < std::size_t{img->width} * img->height * 4)
    return std::nullopt;
  return Content{.content_type = "image", .bitmap = std::move(*img)};
}

// A capture's content, read under CLIPBOARD_LOCK.
std::expected<Content, NoContent> read_content(const ClipboardFeature& feature) {
  std::lock_guard lock(CLIPBOARD_LOCK);
  // Again under the lock: a phone write that finished while we waited for it
  // has stamped its time by now.
  if (unix_millis_now() - feature.CLIPBOARD_APPLIED_AT.get() < kPhoneWriteQuietMs) return std::unexpected(NoContent::phone_wrote);
  auto clip = open_clipboard(6);
  if (!clip) return std::unexpected(NoContent::none);
  if (auto raw = clip->get(platform::kFormatUnicodeText)) {
    std::string text = utf8_from_utf16le(*raw);
    if (!text.empty() && text.size() <= kClipboardFieldLimit) {
      // Copied files and shared content arrive as URIs: not clipboard text for the phone.
      if (text.starts_with("file://") || text.starts_with("content://")) return std::unexpected(NoContent::none);
      std::string digest = sha256_hex(as_bytes(text));
      return Content{.content_type = "text", .digest = std::move(digest), .text = std::move(text)};
    }
  }
  auto image = clipboard_image(*clip);
  if (!image) return std::unexpected(NoContent::none);
  return std::move(*image);
}

// Sleeps out what is left of the quiet time after the phone's last write.
void wait_out_phone_write(const ClipboardFeature& feature) {
  for (;;) {
    const std::int64_t left = feature.CLIPBOARD_APPLIED_AT.get() + kPhoneWriteQuietMs - unix_millis_now();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(left));
  }
}

// An image's PNG and digest, outside the lock: a bitmap is encoded now, and
// a PNG too large for the phone is refused.
bool finish_image(Content& content) {
  if (content.bitmap) {
    auto png = encode_png(*content.bitmap);
    content.bitmap.reset();
    if (!png) return false;
    if (png->size() > kOfferedImageMax) {
      say_image_too_large(png->size());
      return false;
    }
    content.png = std::move(*png);
  }
  content.digest = sha256_hex(content.png);
  return true;
}

// Set while the listener reads the clipboard as it found it at start: that is
// no new copy, so the per-copy line about its HTML is not said for it.
thread_local bool t_reading_at_start = false;

// The HTML fragment that came with a text, under CLIPBOARD_LOCK again.
std::optional<std::string> read_html_fragment() {
  std::lock_guard lock(CLIPBOARD_LOCK);
  auto clip = open_clipboard(1);
  // A copy of plain text has no HTML, which is the usual case and not said.
  if (!clip || !clip->available(platform::kFormatHtml)) return std::nullopt;
  auto block = clip->get(platform::kFormatHtml);
  if (!block || block->empty() || block->size() > kClipboardFieldLimit) return std::nullopt;
  auto fragment = extract_html_fragment(*block);
  if (!t_reading_at_start)
    out_line("📋[html] grabbed CF_HTML -> " + std::to_string(fragment ? fragment->size() : 0) + " byte fragment");
  return fragment;
}

bool auto_sync_on(const ClipboardFeature& feature) {
  SharedSettings settings = feature.CLIPBOARD_SETTINGS.get();
  return settings && settings->get().auto_sync_clipboard;
}

}  // namespace

void read_system_clipboard(ClipboardFeature& feature) {
  // A change met during the quiet time after a phone write is read when that
  // time is over: the phone's own item is then known by its digest, and a
  // copy the user made meanwhile is not lost.
  std::optional<Content> content;
  while (!content) {
    wait_out_phone_write(feature);
    if (!auto_sync_on(feature)) return;
    auto got = read_content(feature);
    if (got) content = std::move(*got);
    else if (got.error() == NoContent::none) return;
  }
  if (content->content_type == "image" && !finish_image(*content)) return;
  if (feature.CLIPBOARD_ITEM.read([](const ClipboardItem& item) { return item.hash; }) == content->digest) return;
  const std::int64_t captured_at = unix_millis_now();
  std::optional<std::string> html;
  if (content->content_type == "text") html = read_html_fragment();
  std::shared_ptr<const Bytes> image;
  if (content->content_type == "image") image = std::make_shared<const Bytes>(std::move(content->png));
  feature.CLIPBOARD_ITEM.set(ClipboardItem{
      .source = "desktop",
      .content_type = content->content_type,
      .text = std::move(content->text),
      .html = std::move(html),
      .image = std::move(image),
      .hash = std::move(content->digest),
      .timestamp = captured_at,
  });
  g_refused_size.store(0);
}

void read_system_clipboard_at_start(ClipboardFeature& feature) {
  t_reading_at_start = true;
  read_system_clipboard(feature);
  t_reading_at_start = false;
}

void start_clipboard_listener(ClipboardFeature& feature, SharedSettings settings, ClipboardBurst burst) {
  feature.CLIPBOARD_SETTINGS.update([&](SharedSettings& slot) {
    if (!slot) slot = std::move(settings);
  });
  // Start-up cannot go on without the listener: a failure to start the thread
  // ends the process, as any failure to create a thread at start-up does.
  spawn_detached("clipboard listener",
                 [&feature, burst = std::move(burst)] { clipboard_listener_thread(feature, burst); });
}

void clipboard_listener_thread(ClipboardFeature& feature, const ClipboardBurst& burst) {
  auto watch = platform::ClipboardWatch::start();
  if (watch) {
    out_line("📋 clipboard: event-driven listener active");
    read_system_clipboard_at_start(feature);
    while (int n = (*watch)->wait())
      for (int i = 0; i < n; ++i) on_clipboard_update(feature, burst);
    // The folder went away under the watch (a person tidying up): keep the
    // phone's view of the clipboard alive by polling instead.
    err_line("📋 clipboard: listener stopped, using poll fallback");
  } else {
    err_line("📋 clipboard: listener setup failed, using poll fallback");
  }
  for (;;) {
    std::this_thread::sleep_for(kClipboardPollPeriod);
    read_system_clipboard(feature);
  }
}

void on_clipboard_update(ClipboardFeature& feature, const ClipboardBurst& burst) {
  if (feature.CLIPBOARD_CHANGE_PENDING.exchange(true)) return;
  // No thread to spare: capture here rather than lose the change.
  if (!try_spawn_detached("clipboard change", [&feature, burst] { clipboard_change_thread(feature, burst); }))
    clipboard_change_thread(feature, burst);
}

void clipboard_change_thread(ClipboardFeature& feature, const ClipboardBurst& burst) {
  std::this_thread::sleep_for(burst.debounce);
  feature.CLIPBOARD_CHANGE_PENDING.store(false);
  if (burst.capture) burst.capture();
  else read_system_clipboard(feature);
}

}  // namespace hl
