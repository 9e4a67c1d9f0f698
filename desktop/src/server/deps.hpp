#pragma once

// What the LAN checks, the session-key upkeep and the pairing need from the
// rest of the program: the features above the server that app/ installs, the
// clock and the nonces tests set, and the backend reads' time limit. Backend
// requests go to the backend the settings name (supabase_url).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/records.hpp"
#include "lib/account.hpp"

namespace hl::server {

// A pairing found again at the backend for a phone this PC holds none for,
// with the session key the phone's public key there gives.
struct RestorablePhone {
  PairingSession pairing;
  Key32 key{};
};

struct ServerDeps {
  // Wall clock in Unix milliseconds.
  std::function<std::int64_t()> now_ms;
  // How long a backend read on the way to an answer (the account behind a
  // pairing's token, the phone's public key, a lost pairing's listing) may
  // take, so a hung backend cannot stall a request: a test timing, so a test
  // sees it end a read from a backend that never answers without waiting
  // out the seconds.
  std::chrono::milliseconds backend_read_limit{5000};
  // Posts a PC status event for the current pairing ("online").
  std::function<void(const std::string& event_type)> post_notification_event;
  // 12 random bytes for a nonce; false when the generator fails.
  std::function<bool(Nonce12&)> random_nonce;
  // Looks up a lost pairing of this phone with this PC at the backend (the
  // pairing feature's restore, which app/ installs; none by default).
  std::function<std::optional<RestorablePhone>(const std::string& device_id, const std::string& pc_id)>
      restore_pairing;
};

// The installed functions (a copy; cheap enough for a request).
ServerDeps server_deps();
void set_server_deps(ServerDeps deps);
// Replaces members through fn under the lock (tests).
void update_server_deps(const std::function<void(ServerDeps&)>& fn);

// Defaults: the real clock, the system random generator; no
// status events, no restore of a lost pairing. Start-up replaces
// what it has.
ServerDeps default_server_deps();

// Seconds of the installed clock.
std::int64_t now_seconds();

}  // namespace hl::server
