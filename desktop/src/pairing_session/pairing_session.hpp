#pragma once

// The one owner of the pairing with the phone. The pairing (CURRENT_SESSION),
// the session key both ends derived (E2E_SESSION_KEY), the phone's public key
// it came from (E2E_PEER_KEY) and session.json change only here, through four
// steps: begin (a new or re-found pairing), restore (the saved one back at
// start or sign-in), rotate (the phone's key changed) and forget (sign-out,
// unpairing). Everything else reads them. The helper's queue key is set here
// too, when the phone proves it holds the pairing's key (key_proven).

#include <functional>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/records.hpp"

namespace hl::pairing_session {

// The current pairing; none while unpaired or signed out.
std::optional<PairingSession> current();

// A pairing made now (POST /pair) or found again at the backend for a phone
// that proved itself: it becomes the current one with its session key and the
// phone's public key (session.peer_public_key), and is written to session.json.
void begin(const PairingSession& session, const Key32& key);

// The saved pairing back (start-up, sign-in of its account); session.json is
// left as it is. The key is the one derived from its saved public key, if any
// (use_key).
void restore(PairingSession session);

// The session key derived from the saved pairing's public key, before the
// pairing itself is back.
void use_key(const Key32& key, const std::string& peer_public_key);

// The phone rotated its key: the key derived anew and the public key it came
// from, also recorded in the current pairing (and session.json) when that is
// the phone's.
void rotate(const std::string& phone_uuid, const Key32& key, const std::string& peer_public_key);

// Records the phone's public key in the current pairing and session.json when
// it changed (the key itself is unchanged).
void record_peer_key(const std::string& phone_uuid, const std::string& peer_public_key);

// The phone proved it holds `key` (a LAN token opened under it, reported
// through phone_presence::phone_seen): the helper's queue key
// (HELPER_QUEUE_KEY) becomes it, which helper_client hands to the helper
// while it is the session key.
void key_proven(const Key32& key);

enum class SavedPairing { keep, drop };

// Sign-out (the saved pairing kept, so that the next sign-in of the account
// brings it back) or unpairing (dropped): no pairing, no key.
void forget(SavedPairing saved);

}  // namespace hl::pairing_session
