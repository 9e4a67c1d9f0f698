#pragma once

// What the clipboard serves: POST /clipboard and GET /clipboard, and the
// listener that keeps the PC's current item (its threads start at start-up).
// What it keeps lives in one ClipboardFeature, which the program makes once
// (app/features.cpp) and hands to its routes and its listener.

#include <atomic>
#include <cstdint>

#include "clipboard/item.hpp"
#include "core/global.hpp"
#include "lib/app_state.hpp"
#include "server/lan_routes.hpp"

namespace hl::clipboard {

// The clipboard's state. Each value has its own lock, held only while it is
// copied in or out; the system clipboard itself is guarded by CLIPBOARD_LOCK
// (item.hpp), taken before any of these.
class ClipboardFeature {
 public:
  ClipboardFeature() = default;
  ClipboardFeature(const ClipboardFeature&) = delete;
  ClipboardFeature& operator=(const ClipboardFeature&) = delete;

  // The current clipboard item, as both clipboard directions see it; memory only.
  Global<ClipboardItem> CLIPBOARD_ITEM;
  // Unix milliseconds at which a phone item was last put on the clipboard.
  Global<std::int64_t> CLIPBOARD_APPLIED_AT{0};

  // The live settings the capture reads auto_sync_clipboard from; set once.
  Global<SharedSettings> CLIPBOARD_SETTINGS;
  // True from the first change notification of a burst until its capture starts.
  std::atomic<bool> CLIPBOARD_CHANGE_PENDING{false};
};

server::RouteTable routes(ClipboardFeature& feature);

// Starts the clipboard listener with the live settings (returns at once).
void start_listener(ClipboardFeature& feature, const AppState& state);

}  // namespace hl::clipboard
