#pragma once

// Upkeep of the session key shared with the paired phone: restored from the
// saved pairing, fetched from the backend when missing, derived again when the
// phone has rotated its key. The key lives in E2E_SESSION_KEY, the phone public
// key it came from in E2E_PEER_KEY, both held by pairing_session/, which this
// hands each key it derives. Every function here blocks on the backend
// at most for the backend reads' limit (ServerDeps::backend_read_limit, 5 s);
// run them off the network threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/global.hpp"
#include "core/records.hpp"

namespace hl::server {

// The Unix seconds of the last session-key derivation attempt.
inline Global<std::int64_t> E2E_DERIVE_LAST{0};

// Fetches the phone's public key and derives the key again, at most once per
// `spacing_s` seconds while a key is held (5 s while none is). The outcome is
// read back from E2E_SESSION_KEY.
void derive_e2e_session_key(const std::string& access_token, const std::string& phone_uuid,
                            const std::string& pc_uuid, std::int64_t spacing_s);

// The key in use; else derived from the pairing's saved public key; else
// fetched (spacing 60 s) with the signed-in token or the fallback.
std::optional<Key32> ensure_e2e_session_key(const PairingSession& pairing,
                                            const std::optional<std::string>& fallback_token);

// Derives the key from the saved pairing's public key (start-up, sign-in).
void restore_e2e_session_key(const PairingSession& pairing);

// Sets the key and its public key, and records the public key in the pairing.
void store_e2e_session_key(const std::string& phone_uuid, const Key32& key, const std::string& peer_public_key);

// Writes a changed public key into the current pairing and session.json.
void update_paired_public_key(const std::string& phone_uuid, const std::string& peer_public_key);

// After the window handed over the account: fetch the key when the current
// pairing still has none.
void refresh_e2e_session_key_task();

// Our identity key with the phone's public key text, salted by pair_id.
std::expected<Key32, std::string> derive_pairing_key(const std::string& peer_public_key, const std::string& phone_uuid,
                                                     const std::string& pc_uuid);

}  // namespace hl::server
