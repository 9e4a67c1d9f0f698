#pragma once

// The phone's presence: whether the paired phone is here, and from where.

namespace hl::phone_presence {

// Every 2 s, on a detached thread: prints the timeout line once when a phone
// that keeps a heartbeat has been silent 61 s or more (state/heartbeat.hpp
// says when that is).
void spawn_heartbeat_watch();

}  // namespace hl::phone_presence
