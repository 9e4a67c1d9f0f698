#pragma once

// How the page bridge reads one command call, a WebSocket text message of the
// page: {"id", "cmd", "args"} or {"id", "cmd", "raw"} with base64 bytes.
// Internal to the bridge; a header of its own so the fuzz target reaches it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/page_bridge.hpp"

namespace hl::platform {

inline constexpr int kMaxCallDepth = 64;

// A call as the page sends it, or the error that answers it at once.
struct ParsedCall {
  nlohmann::json id;
  CommandCall call;
  std::optional<std::string> error;
};

ParsedCall parse_call(std::string_view text);

// The body of POST /deep-link, {"urls": ["harborlume://..."]}: one to 16
// links of the program's URL scheme, each at most 8,192 bytes. The JSON text
// of the list, as the event "deep-link://new-url" carries it; none for any
// other body.
std::optional<std::string> parse_deep_links(std::string_view body);

// The body of POST /drag-drop, {"type": "enter"|"over"|"drop"|"leave",
// "paths": [...]}: files dragged onto the window, as the system hands them
// over (at most 1,024 absolute paths of at most 4,096 bytes each; leave
// carries none). The JSON text of the "tauri://drag-drop" event's payload,
// {"type","paths"}; none for any other body.
std::optional<std::string> parse_drag_drop(std::string_view body);

}  // namespace hl::platform
