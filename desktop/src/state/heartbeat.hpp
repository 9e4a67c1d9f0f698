#pragma once

// The phone heartbeat watch's rule: a line when the paired phone has been
// silent too long (its heartbeats are GET /health; the phone's presence and
// the thread that watches it are pairing_session/phone_presence's). Only a phone
// that keeps a heartbeat (it announced its interval, HEARTBEAT_INTERVAL) can
// miss one: a phone that made one request and went away is not a fault.

#include <cstdint>
#include <optional>
#include <string>

namespace hl {

inline constexpr std::int64_t kHeartbeatTimeoutSeconds = 61;

// The phone's last contact (Unix seconds) and the heartbeat interval it
// announced with it, none when it announced none.
struct PhoneBeat {
  std::optional<std::int64_t> last;
  std::optional<std::uint64_t> interval;
};

// The line the watch prints for the phone's beat checked at `now`; none while
// there is no contact, it is recent, or the phone keeps no heartbeat.
std::optional<std::string> heartbeat_timeout_line(const PhoneBeat& beat, std::int64_t now);

// The watch's memory: the timeout line once per silence, not at every check.
// A silence is known by the heartbeat it follows; a newer heartbeat ends it,
// and the next timeout is said again.
class HeartbeatWatch {
 public:
  std::optional<std::string> check(const PhoneBeat& beat, std::int64_t now);

 private:
  std::optional<std::int64_t> reported_for_;
};

}  // namespace hl
