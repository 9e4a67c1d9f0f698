#pragma once

// The WebSocket that GET /mirror/view opens for the window's own mirror
// viewer, as the screen-mirroring module sees it once the upgrade is done.
// Sends may come from any thread but the server's own; they are queued and
// written in order, and a send waits while a few messages are still queued.

#include <functional>
#include <memory>
#include <string_view>

#include "core/bytes.hpp"

namespace hl::server {

class ViewerSocket {
 public:
  virtual ~ViewerSocket() = default;
  // Queue one message; false once the socket is closed (by either side).
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(ByteView data) = 0;
  // True until either side closed the socket.
  virtual bool is_open() const = 0;
  // Blocks until the socket is closed or the wait ends; true when closed.
  virtual bool wait_closed_for_ms(int ms) = 0;
  // Closes the socket (a normal close frame).
  virtual void close() = 0;
};

// Serves one upgraded viewer; runs on a thread of its own and may block.
using MirrorViewerHandler = std::function<void(std::shared_ptr<ViewerSocket>)>;

// The screen-mirroring module installs its viewer here; until then an
// admitted GET /mirror/view answers 501.
void set_mirror_viewer_handler(MirrorViewerHandler handler);
MirrorViewerHandler mirror_viewer_handler();

}  // namespace hl::server
