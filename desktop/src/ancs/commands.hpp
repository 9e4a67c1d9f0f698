#pragma once

// The commands of notification mirroring and the way they reach the manager:
// send_ancs_command queues one on the manager's channel from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ancs/channel.hpp"

namespace hl::ancs {

enum class AncsCommandTag : std::uint8_t {
  enable = 0,
  disable = 1,
  forget = 2,
  dismiss = 3,
  perform = 4,
  clear_all = 5,
  resync = 6,
  pause = 7,
  resume = 8,
};

struct AncsCommand {
  AncsCommandTag tag = AncsCommandTag::enable;
  std::uint8_t action_id = 0;  // Perform only
  std::uint32_t uid = 0;       // Dismiss and Perform
  bool operator==(const AncsCommand&) const = default;
};

using CommandChannel = Channel<AncsCommand>;

class AncsFeature;

// Queues the command on the feature's manager: "ANCS manager not running"
// before the manager started, "channel closed" once it no longer receives.
std::expected<void, std::string> send_ancs_command(AncsFeature& ancs, AncsCommand command);

// False while the desktop is signed out.
bool ancs_allowed();

// Installs the manager's sender (replacing, and so releasing, an earlier one).
void install_command_sender(AncsFeature& ancs, CommandChannel::Sender sender);

}  // namespace hl::ancs

namespace hl {
// The sender held by the feature's ANCS_COMMAND_TX (ancs/feature.hpp).
class AncsCommandSender {
 public:
  explicit AncsCommandSender(ancs::CommandChannel::Sender s) : sender(std::move(s)) {}
  ancs::CommandChannel::Sender sender;
};
}  // namespace hl
