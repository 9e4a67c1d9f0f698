#include "server/lan_auth.hpp"

#include "core/crypto.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "pairing_session/pairing_session.hpp"
#include "logging/unproven.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/deps.hpp"
#include "lib/account.hpp"
#include "lib/text.hpp"
#include "server/lan_token.hpp"
#include "server/sealed.hpp"
#include "server/session_key.hpp"
#include "server/wire.hpp"

namespace hl::server {
namespace {

// A refusal of a request whose peer has proved nothing: any host can send
// them by the thousand, so each kind is summed up. Without a kind of its own,
// the line (a fixed text) is its kind.
void refused(std::string line, std::string kind = {}) {
  if (kind.empty()) kind = line;
  note_unproven("LAN auth: " + kind, std::move(line));
}

bool claim_matches(const LanClaim& claim, const std::string& device_id, const std::optional<std::string>& method,
                   std::string_view path) {
  if (claim.u != device_id) return false;
  if (!method) return claim.t == "mirror";
  return claim.t == "lan" && claim.m == *method && claim.p && *claim.p == path;
}

}  // namespace

std::optional<PairingSession> paired_session_for(std::string_view device_id) {
  auto current = CURRENT_SESSION.get();
  if (!current || current->phone_uuid != device_id) return std::nullopt;
  return current;
}

namespace {

// The token's envelope, read and fresh; none (with its line) when the
// desktop is signed out or the request names no valid phone.
std::optional<Envelope> fresh_envelope(const std::optional<std::string>& token,
                                               const std::optional<std::string>& device_id) {
  if (SIGNED_OUT.get()) {
    refused("🔒 Request refused: desktop is signed out");
    return std::nullopt;
  }
  if (!device_id || !valid_device_id(*device_id)) return std::nullopt;
  if (!token) return std::nullopt;
  auto envelope = parse_lan_token(*token);
  if (!envelope) {
    refused("🔒 LAN auth: malformed token");
    return std::nullopt;
  }
  const std::int64_t now_ms = server_deps().now_ms();
  if (!envelope_fresh(now_ms, envelope->ts, kSealedTokenWindowMs)) {
    const std::int64_t d = saturating_sub(now_ms, envelope->ts);
    refused("🔒 LAN auth: stale token (" + std::to_string(d) + "ms off)", "stale token");
    return std::nullopt;
  }
  return envelope;
}

struct PairingWithKey {
  PairingSession pairing;
  Key32 key;
  bool restored = false;  // found again at the backend, not yet the current pairing
};

// The phone's pairing and the key its token should open under: the current
// pairing, or one the backend still holds for this phone and PC.
std::optional<PairingWithKey> pairing_for(const std::string& device_id, const std::optional<std::string>& pc_id) {
  if (auto pairing = paired_session_for(device_id)) {
    auto key = ensure_e2e_session_key(*pairing, std::nullopt);
    if (!key) {
      refused("🔒 LAN auth: no E2E key for this phone yet (desktop still signing in?)");
      return std::nullopt;
    }
    return PairingWithKey{std::move(*pairing), *key, false};
  }
  if (!pc_id) return std::nullopt;
  auto found = server_deps().restore_pairing(device_id, *pc_id);
  if (!found) return std::nullopt;
  return PairingWithKey{std::move(found->pairing), found->key, true};
}

// The token's plaintext. A current pairing's token that won't open may be
// the phone's rotated key: the key is fetched once more from the backend
// (found.key then holds the new one).
std::optional<std::string> open_token(PairingWithKey& found, const Envelope& envelope) {
  if (auto plaintext = open_envelope(found.key, envelope)) return std::move(*plaintext);
  if (found.restored) {
    refused("🔒 LAN auth: token wouldnt open against the restored pairing");
    return std::nullopt;
  }
  const std::optional<Key32> noted = E2E_SESSION_KEY.get();
  auto access = account_token();
  if (!access) {
    refused("🔒 LAN auth: token wouldnt open (not the paired phone?)");
    return std::nullopt;
  }
  derive_e2e_session_key(*access, found.pairing.phone_uuid, found.pairing.pc_uuid, 10);
  const std::optional<Key32> fresh = E2E_SESSION_KEY.get();
  if (!fresh || fresh == noted) {
    refused("🔒 LAN auth: token wouldnt open (not the paired phone?)");
    return std::nullopt;
  }
  found.key = *fresh;
  auto plaintext = open_envelope(found.key, envelope);
  if (!plaintext) {
    refused("🔒 LAN auth: token wouldnt open even after a key refresh");
    return std::nullopt;
  }
  return std::move(*plaintext);
}

// The token was minted for this request and is seen for the first time.
bool claim_holds(const std::string& plaintext, const Envelope& envelope, const std::string& device_id,
                 const std::optional<std::string>& method, std::string_view path) {
  auto claim = token_claim_from_json(plaintext);
  if (!claim) {
    refused("🔒 LAN auth: not a LAN token");
    return false;
  }
  if (!claim_matches(*claim, device_id, method, path)) {
    refused("🔒 LAN auth: token was minted for a different request");
    return false;
  }
  if (!remember_envelope_at(server_deps().now_ms(), envelope.ts, envelope.seq)) {
    refused("🔒 LAN auth: replayed token (ts=" + std::to_string(envelope.ts) + ", seq=" + std::to_string(envelope.seq) +
                ")",
            "replayed token");
    return false;
  }
  return true;
}

}  // namespace

std::optional<PairingSession> check_lan_token(const std::optional<std::string>& token,
                                              const std::optional<std::string>& device_id,
                                              const std::optional<std::string>& pc_id,
                                              const std::optional<std::string>& method, std::string_view path,
                                              const std::optional<std::string>& peer) {
  auto envelope = fresh_envelope(token, device_id);
  if (!envelope) return std::nullopt;
  auto found = pairing_for(*device_id, pc_id);
  if (!found) return std::nullopt;
  if (auto account = account_user_id(); account && *account != found->pairing.user_id) {
    refused("🔒 LAN auth: phone is paired under a different account than this desktop");
    return std::nullopt;
  }
  auto plaintext = open_token(*found, *envelope);
  if (!plaintext || !claim_holds(*plaintext, *envelope, *device_id, method, path)) return std::nullopt;

  // A phone that moved proves its new address with this request.
  phone_presence::phone_seen({.proof = phone_presence::Proof::lan_token,
                              .address = peer ? std::optional(std::string(peer_address(*peer))) : std::nullopt,
                              .key = found->key});
  if (found->restored) {
    out_line("✅ Session restored from Supabase: " + printable(found->pairing.device_name));
    pairing_session::begin(found->pairing, found->key);
  }
  return std::move(found->pairing);
}

std::optional<PairingSession> require_lan_auth(const LanRequest& request) {
  std::optional<std::string> token = request.header("x-hl-auth");
  if (token && token->empty()) token.reset();
  const std::string path(request.path());
  auto pairing =
      check_lan_token(token, request.header("x-device-uuid"), std::nullopt, request.method, path, request.peer);
  if (!pairing) {
    refused("❌ Auth failed: " + peer_text(request.method) + " " + peer_text(path), "auth failed");
    return std::nullopt;
  }
  out_line("✅ Authenticated: " + printable(pairing->user_email) + " (" + printable(pairing->device_name) + ")");
  return pairing;
}

bool lan_token_opens(const std::optional<std::string>& token, const std::optional<std::string>& device_id,
                     std::string_view method, std::string_view path) {
  if (!token || !device_id || SIGNED_OUT.get()) return false;
  const auto envelope = parse_lan_token(*token);
  if (!envelope || !envelope_fresh(server_deps().now_ms(), envelope->ts, kSealedTokenWindowMs)) return false;
  if (!paired_session_for(*device_id)) return false;
  const std::optional<Key32> key = E2E_SESSION_KEY.get();
  if (!key) return false;
  const auto plaintext = open_envelope(*key, *envelope);
  if (!plaintext) return false;
  const auto claim = token_claim_from_json(*plaintext);
  return claim && claim_matches(*claim, *device_id, std::string(method), path);
}

}  // namespace hl::server
