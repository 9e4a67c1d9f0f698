#include "mirror/viewer.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "mirror/feature.hpp"
#include "mirror/session.hpp"

namespace hl::mirror {
namespace {

// How often a viewer with nothing to send looks whether its socket is gone.
constexpr auto kIdleLook = std::chrono::milliseconds(100);

}  // namespace

void mirror_viewer_socket(MirrorFeature& mirror, server::ViewerSocket& socket) {
  auto receiver = mirror.MIRROR_FRAMES.subscribe();
  const std::optional<std::string> initial =
      mirror.MIRROR_SESSION.read([](const std::optional<MirrorSession>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        // nlohmann::json keeps its keys sorted: fps, height, orientation, width.
        return nlohmann::json{{"fps", s->fps}, {"height", s->height}, {"orientation", s->orientation},
                              {"width", s->width}}
            .dump();
      });
  if (initial && !socket.send_text(*initial)) return;
  while (socket.is_open()) {
    auto frame = receiver->recv_for(kIdleLook);
    if (!frame) {
      if (receiver->closed()) return;
      continue;
    }
    // Items lost while this viewer lagged are skipped without a word.
    (void)receiver->take_lagged();
    const bool sent = std::visit(
        [&](const auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, MirrorFrame::Video>) {
            return socket.send_binary(ByteView(*item.bytes));
          } else {
            return socket.send_text(item.json);
          }
        },
        frame->item);
    if (!sent) return;
  }
}

}  // namespace hl::mirror
