#include "pairing_session/phone_presence.hpp"

#include <chrono>
#include <thread>

#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "pairing_session/pairing_session.hpp"
#include "state/heartbeat.hpp"

namespace hl::phone_presence {
namespace {

// The request's peer is where the token came from; a phone that moved
// proves its new address with it.
bool proves_address(Proof proof) { return proof == Proof::lan_token; }

// A token opened under the pairing's key: the phone holds that key.
bool proves_key(Proof proof) { return proof == Proof::lan_token; }

// The window's "connected" and the heartbeat watch follow the phone's
// heartbeats, its pairing and its streams, not each request it makes.
bool proves_presence(Proof proof) { return proof != Proof::lan_token; }

}  // namespace

std::optional<std::int64_t> phone_seen(const Sighting& sighting) {
  if (proves_key(sighting.proof) && sighting.key) pairing_session::key_proven(*sighting.key);
  if (proves_address(sighting.proof) && sighting.address) PHONE_PROVEN_ADDRESS.set(*sighting.address);
  if (!proves_presence(sighting.proof)) return LAST_PHONE_HEARTBEAT.get();
  return LAST_PHONE_HEARTBEAT.exchange(sighting.at);
}

void phone_left() { LAST_PHONE_HEARTBEAT.set(std::nullopt); }

void phone_forgotten() {
  LAST_PHONE_HEARTBEAT.set(std::nullopt);
  PHONE_PROVEN_ADDRESS.set(std::nullopt);
}

std::optional<std::int64_t> last_seen() { return LAST_PHONE_HEARTBEAT.get(); }

std::optional<std::string> proven_address() { return PHONE_PROVEN_ADDRESS.get(); }

void spawn_heartbeat_watch() {
  spawn_detached("heartbeat watch", [] {
    HeartbeatWatch watch;
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const PhoneBeat beat{last_seen(), HEARTBEAT_INTERVAL.get()};
      if (auto line = watch.check(beat, unix_seconds_now())) out_line(*line);
    }
  });
}

}  // namespace hl::phone_presence
