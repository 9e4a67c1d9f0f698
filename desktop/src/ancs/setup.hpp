#pragma once

// First-time setup: find the iPhone by the advertisement its app sends while
// the pairing screen is open, and bond with it.

#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ancs/commands.hpp"
#include "ancs/runtime.hpp"

namespace hl::ancs {

struct SetupBonded {
  std::uint64_t address = 0;
  std::string display_name;
  bool unauthenticated = false;  // bonded by the encryption-only fallback
};
struct SetupCancelled {};
struct SetupFailed {
  std::string message;
};
using SetupOutcome = std::variant<SetupBonded, SetupCancelled, SetupFailed>;

asio::awaitable<SetupOutcome> ancs_setup(Runtime& rt, AncsFeature& ancs, CommandChannel::Receiver& commands);

}  // namespace hl::ancs
