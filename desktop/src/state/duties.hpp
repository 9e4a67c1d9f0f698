#pragma once

// The background duties of the application core, each on a detached thread:
// the mDNS start, the phone heartbeat watch and the short-lived power-action
// thread. (The presence publisher is in presence.hpp.)

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/handles.hpp"

namespace hl {

inline constexpr std::int64_t kHeartbeatTimeoutSeconds = 61;

// The line the watch prints for a heartbeat stored at `last` (Unix seconds),
// checked at `now`; none while there is no heartbeat or it is recent.
std::optional<std::string> heartbeat_timeout_line(std::optional<std::int64_t> last, std::int64_t now);

// Every 2 s: prints the timeout line while the phone has been silent 61 s or more.
void spawn_heartbeat_watch();

// Registers mDNS once with the advertisement's values, stores the handle in
// MDNS_DAEMON and sets MDNS_ACTIVE (or prints why it failed).
void mdns_start_thread(MdnsAdvert advert);
void spawn_mdns_start(MdnsAdvert advert);

// An action that succeeds or gives the error text.
using PowerAction = std::function<std::expected<void, std::string>()>;

// Runs the action after 600 ms on a thread of its own; a failure prints
// "❌ <label>: <error>".
void power_action_thread(PowerAction action, std::string label);
void spawn_power_action(PowerAction action, std::string label);

}  // namespace hl
