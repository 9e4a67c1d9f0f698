#pragma once

// The phone's presence: whether the paired phone is here, and from where.

#include <cstdint>
#include <optional>
#include <string>

#include "core/global.hpp"

namespace hl {

// Unix seconds of the phone's last contact, or none.
inline Global<std::optional<std::int64_t>> LAST_PHONE_HEARTBEAT;

// The address (without its port) that the paired phone's latest request with
// a LAN token that passed came from; none until one has. The LAN listeners
// keep this address's share of their places for it alone, and the data port
// serves and takes ranges for no other.
inline Global<std::optional<std::string>> PHONE_PROVEN_ADDRESS;

}  // namespace hl

namespace hl::phone_presence {

// Every 2 s, on a detached thread: prints the timeout line once when a phone
// that keeps a heartbeat has been silent 61 s or more (state/heartbeat.hpp
// says when that is).
void spawn_heartbeat_watch();

}  // namespace hl::phone_presence
