#pragma once

// The working phase of mirroring with a bonded phone: connect, keep retrying
// while it is out of reach, and while connected read its notifications, fetch
// their attributes, carry out dismiss and actions, and forward the battery
// level. Ends only when a command or a lost bond ends it.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "ancs/commands.hpp"
#include "ancs/config.hpp"
#include "ancs/runtime.hpp"

namespace hl::ancs {

enum class SessionOutcome : std::uint8_t { disabled = 0, forget = 1, pairing_lost = 2, resync = 3, paused = 4 };

// The hint shown while the phone is in reach but keeps the service hidden.
extern const std::string_view kShareNotificationsHint;

// What the status carries when the bond was made without authentication.
extern const std::string_view kUnauthenticatedBondNote;

asio::awaitable<SessionOutcome> ancs_session(Runtime& rt, AncsFeature& ancs, std::uint64_t address,
                                             AncsConfig& config, CommandChannel::Receiver& commands);

}  // namespace hl::ancs
