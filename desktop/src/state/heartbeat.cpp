#include "state/heartbeat.hpp"

#include <chrono>
#include <thread>

#include "lib/globals.hpp"
#include "lib/threads.hpp"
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
  if (!line || reported_for_ == beat.last) return std::nullopt;
  reported_for_ = beat.last;
  return line;
}

void spawn_heartbeat_watch() {
  spawn_detached("heartbeat watch", [] {
    HeartbeatWatch watch;
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const PhoneBeat beat{LAST_PHONE_HEARTBEAT.get(), HEARTBEAT_INTERVAL.get()};
      if (auto line = watch.check(beat, unix_seconds_now())) out_line(*line);
    }
  });
}

}  // namespace hl
