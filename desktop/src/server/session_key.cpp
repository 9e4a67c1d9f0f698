/*
 * Turns the phone's public key, saved in the pairing or fetched from the backend, into the session
 * key and hands both to pairing_session. Sources are tried cheapest first: the key held, the saved
 * public key, then a fetch held back by the shared E2E_DERIVE_LAST. A fetch returns nothing to its
 * caller, so the outcome is read back from E2E_SESSION_KEY. A failed fetch or derivation leaves
 * the key held before in place.
 */
#include "server/session_key.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "crypto/e2e.hpp"
#include "http/http.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "pairing_session/pairing_session.hpp"
#include "server/deps.hpp"
#include "state/env.hpp"

namespace hl::server {
namespace {

// The first row's non-empty "public_key" of a devices query, else none.
std::optional<std::string> fetch_public_key(const ServerDeps& deps, const std::string& access_token,
                                            const std::string& phone_uuid) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = supabase_url() + "/rest/v1/devices?device_uuid=eq." + http::percent_encode(phone_uuid) +
                "&select=public_key";
  request.headers = {{"apikey", supabase_publishable_key()}, {"Authorization", "Bearer " + access_token}};
  request.timeout = deps.backend_read_limit;
  auto reply = http::send(request);
  if (!reply || !reply->ok()) return std::nullopt;
  // Parsing without exceptions gives malformed text a discarded value, which is no array, so a
  // broken reply ends as no key.
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_array() || body.empty() || !body[0].is_object()) return std::nullopt;
  auto it = body[0].find("public_key");
  if (it == body[0].end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<Key32, std::string> derive_pairing_key(const std::string& peer_public_key, const std::string& phone_uuid,
                                                     const std::string& pc_uuid) {
  return derive_session_key_from(device_secret_key(), peer_public_key, pair_id(phone_uuid, pc_uuid));
}

void derive_e2e_session_key(const std::string& access_token, const std::string& phone_uuid,
                            const std::string& pc_uuid, std::int64_t spacing_s) {
  const bool had_key = E2E_SESSION_KEY.get().has_value();
  const std::int64_t now = now_seconds();
  const std::int64_t gap = had_key ? spacing_s : 5;
  // Test and stamp happen in one update before the request goes out, so a caller arriving during a
  // slow fetch finds the gap already started. With a key held and spacing 60, a call 59 s after
  // the last attempt stops here and one at 60 s goes on.
  const bool go = E2E_DERIVE_LAST.update([&](std::int64_t& last) {
    if (now - last < gap) return false;
    last = now;  // a failed attempt also starts the gap
    return true;
  });
  if (!go) return;

  const ServerDeps deps = server_deps();
  auto fetched = fetch_public_key(deps, access_token, phone_uuid);
  if (!fetched) return;
  // An unchanged public key needs no new derivation, but the pairing may have been saved without
  // it and gains it here.
  if (had_key && E2E_PEER_KEY.get() == *fetched) {
    update_paired_public_key(phone_uuid, *fetched);
    return;
  }
  auto key = derive_pairing_key(*fetched, phone_uuid, pc_uuid);
  if (!key) {
    err_line("⚠️ e2e session key derive failed: " + key.error());
    return;
  }
  store_e2e_session_key(phone_uuid, *key, *fetched);
  out_line(had_key ? "🔐 E2E session key RE-derived (phone key rotated)" : "🔐 E2E session key derived");
}

std::optional<Key32> ensure_e2e_session_key(const PairingSession& pairing,
                                            const std::optional<std::string>& fallback_token) {
  if (auto key = E2E_SESSION_KEY.get()) return key;
  if (pairing.peer_public_key) {
    // A saved key that fails to derive falls through to the fetch, which may bring a usable one.
    if (auto key = derive_pairing_key(*pairing.peer_public_key, pairing.phone_uuid, pairing.pc_uuid)) {
      store_e2e_session_key(pairing.phone_uuid, *key, *pairing.peer_public_key);
      return *key;
    }
  }
  auto token = account_token();
  if (!token) token = fallback_token;
  if (!token) return std::nullopt;
  // With no key held the gap is 5 s whatever is passed; the 60 counts only if a key was stored
  // since the check at the top.
  derive_e2e_session_key(*token, pairing.phone_uuid, pairing.pc_uuid, 60);
  return E2E_SESSION_KEY.get();
}

void restore_e2e_session_key(const PairingSession& pairing) {
  if (!pairing.peer_public_key) return;
  auto key = derive_pairing_key(*pairing.peer_public_key, pairing.phone_uuid, pairing.pc_uuid);
  if (!key) {
    err_line("⚠️ saved peer key unusable: " + key.error());
    return;
  }
  // Not store_e2e_session_key: the public key came from the saved pairing, so session.json needs
  // no write.
  pairing_session::use_key(*key, *pairing.peer_public_key);
  out_line("🔐 E2E session key restored from the saved pairing");
}

void store_e2e_session_key(const std::string& phone_uuid, const Key32& key, const std::string& peer_public_key) {
  pairing_session::rotate(phone_uuid, key, peer_public_key);
}

void update_paired_public_key(const std::string& phone_uuid, const std::string& peer_public_key) {
  pairing_session::record_peer_key(phone_uuid, peer_public_key);
}

void refresh_e2e_session_key_task() {
  auto pairing = CURRENT_SESSION.get();
  if (!pairing) return;
  if (E2E_SESSION_KEY.get()) return;
  (void)ensure_e2e_session_key(*pairing, std::nullopt);
}

}  // namespace hl::server
