#pragma once

// The headless stand-in for the application shell's window: an HTTP and
// WebSocket server on 127.0.0.1 that carries the page's named command calls to
// the native side and the native side's events to every connected page.
//
// Every request must carry the per-start token (query "token=", header
// "Authorization: Bearer <token>" or "x-hl-bridge-token"); one without it is
// refused with 401 before anything runs. The port and the token are written to
// an info file readable only by the user, so that tests and tools can connect.
//
// WebSocket (path "/bridge"), text frames of JSON:
//   page -> native  {"id": <any JSON>, "cmd": "<name>", "args": {...}}
//                   ("args" may be left out; "raw": "<base64>" sends a byte payload)
//   native -> page  {"id": <the same>, "ok": true, "result": <JSON>}
//                   {"id": <the same>, "ok": false, "error": "<text>"}
//                   {"event": "<name>", "payload": <JSON>}
// Every call gets exactly one answer. HTTP POST /invoke takes the same call
// object as its body and answers the same answer object.
//
// POST /deep-link {"urls": ["harborlume://..."]} stands in for the system
// handing the program a link of its URL scheme: the links reach every page as
// the event "deep-link://new-url" with the list as payload (204; 400 for
// anything but a list of harborlume: links).
//
// Other GET paths are served by the asset hook (the embedded page).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace hl::platform {

// One file of the page.
struct PageAsset {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_encoding;  // e.g. "br" for a compressed body
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. the page's Content-Security-Policy
};

// Looks a request path ("/", "/assets/index.js") up; none answers 404. The
// request's Accept-Encoding value (empty when it sent none) lets the source
// answer with a body in an encoding the browser takes.
using AssetSource = std::function<std::optional<PageAsset>(std::string_view path, std::string_view accept_encoding)>;

struct PageBridgeOptions {
  CommandSink commands;
  AssetSource assets;  // may be empty: then every page path answers 404
  // Where the port and token are written; empty means
  // harborlume_data_dir() / "page-bridge.json".
  std::filesystem::path info_file;
  std::uint16_t port = 0;  // 0 picks a free port
};

class PageBridge : public AppHandle {
 public:
  // Binds 127.0.0.1, draws the token, writes the info file (mode 0600, through
  // a temporary file and a rename) and starts serving on a thread of its own.
  static std::expected<std::shared_ptr<PageBridge>, std::string> start(PageBridgeOptions options);

  virtual std::uint16_t port() const = 0;
  virtual const std::string& token() const = 0;
  // "http://127.0.0.1:<port>/?token=<token>"
  virtual std::string page_address() const = 0;
  virtual const std::filesystem::path& info_file() const = 0;
  // Pages connected over the WebSocket right now.
  virtual std::size_t page_count() const = 0;
  // Stops serving, drops every connection and removes the info file. Answers
  // that arrive later are dropped. A second call does nothing.
  virtual void stop() = 0;
};

// The default info file: harborlume_data_dir() / "page-bridge.json".
std::filesystem::path default_page_bridge_file();

// Compares two texts in time that depends only on their lengths.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace hl::platform
