#include "clipboard/listener.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

struct Content {
  std::string content_type;
  std::string digest;
  std::optional<std::string> text;
  std::optional<RgbaImage> image;
};

// RGBA from the clipboard: "PNG" when there, else CF_DIBV5.
std::optional<RgbaImage> clipboard_image(const platform::ClipboardAccess& clip) {
  if (clip.available(platform::kFormatPng)) {
    auto png = clip.get(platform::kFormatPng);
    if (!png) return std::nullopt;
    auto img = decode_image(*png);
    if (!img) return std::nullopt;
    return std::move(*img);
  }
  auto dib = clip.get(platform::kFormatDibV5);
  if (!dib) return std::nullopt;
  auto img = parse_dib(*dib);
  if (!img) return std::nullopt;
  return std::move(*img);
}

// A capture's content, read under CLIPBOARD_LOCK; none to stop.
std::optional<Content> read_content() {
  std::lock_guard lock(CLIPBOARD_LOCK);
  // Again under the lock: a phone write that finished while we waited for it
  // has stamped its time by now.
  if (unix_millis_now() - CLIPBOARD_APPLIED_AT.get() < kPhoneWriteQuietMs) return std::nullopt;
  auto clip = open_clipboard(6);
  if (!clip) return std::nullopt;
  if (auto raw = clip->get(platform::kFormatUnicodeText)) {
    std::string text = utf8_from_utf16le(*raw);
    if (!text.empty() && text.size() <= kClipboardFieldLimit) {
      // Copied files and shared content arrive as URIs: not clipboard text for the phone.
      if (text.starts_with("file://") || text.starts_with("content://")) return std::nullopt;
      std::string digest = sha256_hex(as_bytes(text));
      return Content{"text", std::move(digest), std::move(text), std::nullopt};
    }
  }
  auto img = clipboard_image(*clip);
  if (!img || img->width == 0 || img->height == 0 ||
      img->pixels.size() < std::size_t{img->width} * img->height * 4)
    return std::nullopt;
  std::string digest = image_digest(*img);
  return Content{"image", std::move(digest), std::nullopt, std::move(*img)};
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

bool auto_sync_on() {
  SharedSettings settings = CLIPBOARD_SETTINGS.get();
  return settings && settings->get().auto_sync_clipboard;
}

}  // namespace

void read_system_clipboard() {
  if (!auto_sync_on()) return;
  if (unix_millis_now() - CLIPBOARD_APPLIED_AT.get() < kPhoneWriteQuietMs) return;
  auto content = read_content();
  if (!content) return;
  if (CLIPBOARD_ITEM.read([](const ClipboardItem& item) { return item.hash; }) == content->digest) return;
  // A new picture is encoded for the phone only now, outside the clipboard lock.
  std::optional<std::string> image_base64;
  if (content->image) {
    auto png = encode_png(*content->image);
    if (!png) return;
    image_base64 = base64_encode(*png);
    if (image_base64->size() > kClipboardFieldLimit) return;
  }
  const std::int64_t captured_at = unix_millis_now();
  std::optional<std::string> html;
  if (content->content_type == "text") html = read_html_fragment();
  CLIPBOARD_ITEM.set(ClipboardItem{
      .source = "desktop",
      .content_type = content->content_type,
      .text = std::move(content->text),
      .html = std::move(html),
      .image_base64 = std::move(image_base64),
      .hash = std::move(content->digest),
      .timestamp = captured_at,
  });
}

void read_system_clipboard_at_start() {
  t_reading_at_start = true;
  read_system_clipboard();
  t_reading_at_start = false;
}

void start_clipboard_listener(SharedSettings settings, ClipboardBurst burst) {
  CLIPBOARD_SETTINGS.update([&](SharedSettings& slot) {
    if (!slot) slot = std::move(settings);
  });
  // Start-up cannot go on without the listener: a failure to start the thread
  // ends the process, as any failure to create a thread at start-up does.
  spawn_detached("clipboard listener", [burst = std::move(burst)] { clipboard_listener_thread(burst); });
}

void clipboard_listener_thread(const ClipboardBurst& burst) {
  auto watch = platform::ClipboardWatch::start();
  if (watch) {
    out_line("📋 clipboard: event-driven listener active");
    read_system_clipboard_at_start();
    while (int n = (*watch)->wait())
      for (int i = 0; i < n; ++i) on_clipboard_update(burst);
    // The folder went away under the watch (a person tidying up): keep the
    // phone's view of the clipboard alive by polling instead.
    err_line("📋 clipboard: listener stopped, using poll fallback");
  } else {
    err_line("📋 clipboard: listener setup failed, using poll fallback");
  }
  for (;;) {
    std::this_thread::sleep_for(kClipboardPollPeriod);
    read_system_clipboard();
  }
}

void on_clipboard_update(const ClipboardBurst& burst) {
  if (CLIPBOARD_CHANGE_PENDING.exchange(true)) return;
  // No thread to spare: capture here rather than lose the change.
  if (!try_spawn_detached("clipboard change", [burst] { clipboard_change_thread(burst); })) clipboard_change_thread(burst);
}

void clipboard_change_thread(const ClipboardBurst& burst) {
  std::this_thread::sleep_for(burst.debounce);
  CLIPBOARD_CHANGE_PENDING.store(false);
  burst.capture();
}

}  // namespace hl
