/*
 * Keeps the process-wide pairing, session key and phone public key in step with each other and
 * with the saved session. They are separate globals set one after another; begin sets both keys
 * ahead of the pairing, so code that finds the new pairing finds its keys already there. The disk
 * is written last, by begin and by a changed public key.
 */
#include "pairing_session/pairing_session.hpp"

#include "core/global.hpp"
#include "lib/globals.hpp"
#include "state/config.hpp"

namespace hl::pairing_session {
namespace {

void write_session_file(const PairingSession& session) { save_session(session); }

}  // namespace

std::optional<PairingSession> current() { return CURRENT_SESSION.get(); }

void begin(const PairingSession& session, const Key32& key) {
  E2E_SESSION_KEY.set(key);
  E2E_PEER_KEY.set(session.peer_public_key);
  CURRENT_SESSION.set(session);
  write_session_file(session);
}

void restore(PairingSession session) { CURRENT_SESSION.set(std::move(session)); }

void use_key(const Key32& key, const std::string& peer_public_key) {
  E2E_SESSION_KEY.set(key);
  E2E_PEER_KEY.set(peer_public_key);
}

void rotate(const std::string& phone_uuid, const Key32& key, const std::string& peer_public_key) {
  use_key(key, peer_public_key);
  record_peer_key(phone_uuid, peer_public_key);
}

void record_peer_key(const std::string& phone_uuid, const std::string& peer_public_key) {
  auto changed = CURRENT_SESSION.update([&](std::optional<PairingSession>& current) -> std::optional<PairingSession> {
    // Phone and old key are compared inside the update that stores the new one; for no pairing,
    // another phone or the same key it gives none.
    if (!current || current->phone_uuid != phone_uuid || current->peer_public_key == peer_public_key)
      return std::nullopt;
    current->peer_public_key = peer_public_key;
    return current;
  });
  // None means nothing changed, so the file is left alone.
  if (changed) write_session_file(*changed);
}

void key_proven(const Key32& key) { HELPER_QUEUE_KEY.set(key); }

void forget(SavedPairing saved) {
  CURRENT_SESSION.set(std::nullopt);
  E2E_SESSION_KEY.set(std::nullopt);
  E2E_PEER_KEY.set(std::nullopt);
  if (saved == SavedPairing::drop) clear_saved_session();
}

}  // namespace hl::pairing_session
