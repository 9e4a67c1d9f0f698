#pragma once

// The fan-out to the window's viewer sockets (GET /mirror/view): each viewer
// subscribes to the feature's MIRROR_FRAMES (mirror/feature.hpp), is first told the size and orientation of the
// running session (when there is one), then gets every published item: a
// binary message per video access unit and a text message per metadata frame.
// A viewer that falls more than the channel's 256 items behind skips the ones
// it missed; the ingest never waits for a viewer.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mirror/broadcast_channel.hpp"
#include "server/viewer_socket.hpp"

namespace hl {

// One item for the mirror viewers: a video access unit (Annex B), whose one
// buffer every viewer shares, or the JSON text of a metadata frame exactly as
// the phone sent it.
struct MirrorFrame {
  struct Video {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  struct Text {
    std::string json;
  };
  std::variant<Video, Text> item;
};

}  // namespace hl

namespace hl::mirror {

class MirrorFeature;

// Serves one upgraded viewer until it or its socket goes away; blocks.
void mirror_viewer_socket(MirrorFeature& mirror, server::ViewerSocket& socket);

}  // namespace hl::mirror
