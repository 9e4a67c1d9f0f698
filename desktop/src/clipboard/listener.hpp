#pragma once

// The PC-to-phone direction: the listener that keeps the feature's
// CLIPBOARD_ITEM (clipboard/feature.hpp) up to date with what is copied on the
// PC. Nothing is pushed; the phone fetches the item.

#include <chrono>
#include <functional>

#include "lib/app_state.hpp"

namespace hl::clipboard {
class ClipboardFeature;
}  // namespace hl::clipboard

namespace hl {

using clipboard::ClipboardFeature;

// Quiet time that merges a burst of notifications into one capture, and the
// period of the poll fallback.
inline constexpr std::chrono::milliseconds kClipboardDebounce{40};
inline constexpr std::chrono::milliseconds kClipboardPollPeriod{400};

// One capture: text (with its HTML fragment) or else an image (its PNG as
// offered, or the bitmap made PNG; none over kOfferedImageMax, which is said
// on standard error), stored as the current desktop item unless sync is off or
// the content equals the current item's. Within 1.5 s of the phone's last
// write it waits that time out first, then reads.
void read_system_clipboard(ClipboardFeature& feature);

// The capture of what the clipboard holds when the listener starts: the copy
// the last session left, taken as any capture but without the per-copy lines.
void read_system_clipboard_at_start(ClipboardFeature& feature);

// What a burst of change notifications leads to once it is over: the
// capture (a test's may count them; none: read_system_clipboard of the
// feature), and the quiet time that ends a burst.
struct ClipboardBurst {
  std::function<void()> capture;
  std::chrono::milliseconds debounce = kClipboardDebounce;
};

// Keeps the first settings reference and starts the listener thread (detached).
void start_clipboard_listener(ClipboardFeature& feature, SharedSettings settings, ClipboardBurst burst = {});

// The listener: a clipboard watch with one capture at once and one per burst of
// notifications; polling every 400 ms when the watch cannot be set up or breaks.
void clipboard_listener_thread(ClipboardFeature& feature, const ClipboardBurst& burst = {});

// One change notification: starts the burst's capture thread unless one is
// already waiting.
void on_clipboard_update(ClipboardFeature& feature, const ClipboardBurst& burst = {});

// The capture thread of one burst: waits out the burst, then captures.
void clipboard_change_thread(ClipboardFeature& feature, const ClipboardBurst& burst);

}  // namespace hl
