#pragma once

// What the LAN checks, the session-key upkeep and the pairing need from the
// rest of the program, reached through replaceable functions so that the
// handlers run in tests without a backend or a real clock. Start-up
// (app/) installs the real ones; tests replace single members.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/records.hpp"
#include "http/http.hpp"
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
  // Every backend request goes through here (the blocking libcurl client).
  std::function<std::expected<http::HttpResponse, std::string>(const http::HttpRequest&)> send;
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

// Defaults: the real clock, http::send, the system random generator; no
// status events, no restore of a lost pairing. Start-up replaces
// what it has.
ServerDeps default_server_deps();

// Seconds of the installed clock.
std::int64_t now_seconds();

}  // namespace hl::server
