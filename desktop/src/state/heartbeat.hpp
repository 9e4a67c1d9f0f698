#pragma once

// The phone heartbeat watch: a line when the paired phone has been silent too
// long (its heartbeats are GET /health, in LAST_PHONE_HEARTBEAT).

#include <cstdint>
#include <optional>
#include <string>

namespace hl {

inline constexpr std::int64_t kHeartbeatTimeoutSeconds = 61;

// The line the watch prints for a heartbeat stored at `last` (Unix seconds),
// checked at `now`; none while there is no heartbeat or it is recent.
std::optional<std::string> heartbeat_timeout_line(std::optional<std::int64_t> last, std::int64_t now);

// The watch's memory: the timeout line once per silence, not at every check.
// A silence is known by the heartbeat it follows; a newer heartbeat ends it,
// and the next timeout is said again.
class HeartbeatWatch {
 public:
  std::optional<std::string> check(std::optional<std::int64_t> last, std::int64_t now);

 private:
  std::optional<std::int64_t> reported_for_;
};

// Every 2 s, on a detached thread: prints the timeout line once when the phone
// has been silent 61 s or more.
void spawn_heartbeat_watch();

}  // namespace hl
