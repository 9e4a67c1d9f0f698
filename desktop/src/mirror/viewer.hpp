#pragma once

// The fan-out to the window's viewer sockets (GET /mirror/view): each viewer
// subscribes to MIRROR_FRAMES, is first told the size and orientation of the
// running session (when there is one), then gets every published item: a
// binary message per video access unit and a text message per metadata frame.
// A viewer that falls more than the channel's 256 items behind skips the ones
// it missed; the ingest never waits for a viewer.

#include "server/viewer_socket.hpp"

namespace hl::mirror {

// Serves one upgraded viewer until it or its socket goes away; blocks.
void mirror_viewer_socket(server::ViewerSocket& socket);

}  // namespace hl::mirror
