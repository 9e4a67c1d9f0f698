/*
 * Keeps slow or endless work off the caller's thread. The spawn functions hand their work to
 * detached threads, so outcomes show up as console lines and not as return values. The timeout
 * decision and the two one-shot bodies are plain functions that can run without a thread.
 */
#include "state/duties.hpp"

#include <chrono>
#include <thread>

#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "logging/console.hpp"
#include "mdns/advertising.hpp"

namespace hl {

std::optional<std::string> heartbeat_timeout_line(std::optional<std::int64_t> last, std::int64_t now) {
  if (!last) return std::nullopt;
  // A heartbeat stamped later than `now` gives a negative age and counts as recent: 1005 checked
  // at 1000 gives -5.
  std::int64_t age = now - *last;
  if (age < kHeartbeatTimeoutSeconds) return std::nullopt;
  return prefixed(emoji::warn, "Phone heartbeat timeout (" + std::to_string(age) + " seconds ago)");
}

void spawn_heartbeat_watch() {
  spawn_detached("heartbeat watch", [] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (auto line = heartbeat_timeout_line(LAST_PHONE_HEARTBEAT.get(), unix_seconds_now())) out_line(*line);
    }
  });
}

void mdns_start_thread(MdnsAdvert advert) {
  if (auto started = mdns::advertise(advert))
    say_ok("mDNS started successfully");
  else
    say_fail("Failed to start mDNS: " + started.error());
}

void spawn_mdns_start(MdnsAdvert advert) {
  spawn_detached("mDNS start", [advert = std::move(advert)] { mdns_start_thread(advert); });
}

void power_action_thread(PowerAction action, std::string label) {
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Calling an empty std::function would throw std::bad_function_call.
  if (!action) return;
  if (auto r = action(); !r) say_fail(label + ": " + r.error());
}

void spawn_power_action(PowerAction action, std::string label) {
  // Without `mutable` the captures would be const, and the moves below would copy.
  spawn_detached("power action", [action = std::move(action), label = std::move(label)]() mutable {
    power_action_thread(std::move(action), std::move(label));
  });
}

}  // namespace hl
