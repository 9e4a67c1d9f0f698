#include "state/heartbeat.hpp"

#include <chrono>
#include <thread>

#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"

namespace hl {

std::optional<std::string> heartbeat_timeout_line(std::optional<std::int64_t> last, std::int64_t now) {
  if (!last) return std::nullopt;
  std::int64_t age = now - *last;
  if (age < kHeartbeatTimeoutSeconds) return std::nullopt;
  return prefixed(emoji::warn, "Phone heartbeat timeout (" + std::to_string(age) + " seconds ago)");
}

std::optional<std::string> HeartbeatWatch::check(std::optional<std::int64_t> last, std::int64_t now) {
  auto line = heartbeat_timeout_line(last, now);
  if (!line || reported_for_ == last) return std::nullopt;
  reported_for_ = last;
  return line;
}

void spawn_heartbeat_watch() {
  spawn_detached("heartbeat watch", [] {
    HeartbeatWatch watch;
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (auto line = watch.check(LAST_PHONE_HEARTBEAT.get(), unix_seconds_now())) out_line(*line);
    }
  });
}

}  // namespace hl
