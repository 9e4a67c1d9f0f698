#include "pairing_session/phone_presence.hpp"

#include <chrono>
#include <thread>

#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "state/heartbeat.hpp"

namespace hl::phone_presence {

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

}  // namespace hl::phone_presence
