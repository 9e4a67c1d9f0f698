/*
 * Turns the age of the phone's last contact into a timeout line, withheld while that contact is
 * the one already reported.
 */
#include "state/heartbeat.hpp"

#include "logging/console.hpp"

namespace hl {

std::optional<std::string> heartbeat_timeout_line(const PhoneBeat& beat, std::int64_t now) {
  if (!beat.last || !beat.interval) return std::nullopt;
  std::int64_t age = now - *beat.last;
  if (age < kHeartbeatTimeoutSeconds) return std::nullopt;
  return prefixed(emoji::warn, "Phone heartbeat timeout (" + std::to_string(age) + " seconds ago)");
}

std::optional<std::string> HeartbeatWatch::check(const PhoneBeat& beat, std::int64_t now) {
  auto line = heartbeat_timeout_line(beat, now);
  // A line implies that beat.last is set, so the empty initial reported_for_ cannot match it.
  if (!line || reported_for_ == beat.last) return std::nullopt;
  reported_for_ = beat.last;
  return line;
}

}  // namespace hl
