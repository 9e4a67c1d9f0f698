#include "ancs/commands.hpp"

#include <memory>

#include "ancs/feature.hpp"
#include "lib/globals.hpp"

namespace hl::ancs {

std::expected<void, std::string> send_ancs_command(AncsFeature& ancs, AncsCommand command) {
  return ancs.ANCS_COMMAND_TX.read([&](const std::shared_ptr<AncsCommandSender>& tx) -> std::expected<void, std::string> {
    if (!tx) return std::unexpected(std::string("ANCS manager not running"));
    if (!tx->sender.send(command)) return std::unexpected(std::string("channel closed"));
    return {};
  });
}

bool ancs_allowed() { return !SIGNED_OUT.get(); }

void install_command_sender(AncsFeature& ancs, CommandChannel::Sender sender) {
  auto old = ancs.ANCS_COMMAND_TX.exchange(std::make_shared<AncsCommandSender>(std::move(sender)));
  // `old` goes here, outside the lock: the earlier manager's channel closes
  // once nothing else holds a sender.
}

}  // namespace hl::ancs
