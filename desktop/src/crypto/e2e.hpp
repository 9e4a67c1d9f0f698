#pragma once

// The desktop's side of the end-to-end crypto: its long-term X25519 identity
// key (kept sealed for the current user in the data folder and cached for the
// life of the process), the session key of a pairing, and the envelope sealer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/records.hpp"

namespace hl {

// <data folder>/e2e_x25519_priv_v1.bin, resolved anew on every call.
std::filesystem::path device_key_path();

// The identity key: from the cache, else from the key file, else newly drawn
// (and saved when possible). Never fails; a dead random generator ends the
// process ("rng dead"). A key file that cannot be used is moved aside to
// "<name>.unreadable-<time>", never overwritten.
Key32 device_secret_key();

// Standard base64 (44 characters) of the identity key's public key.
std::string device_public_key_base64();

// The session key from the phone's public key text and the salt (the pair_id
// of the two device ids). Errors as derive_session_key_from.
std::expected<Key32, std::string> derive_session_key(std::string_view peer_public_key_text,
                                                     std::string_view salt);

// Seals under a fresh random nonce, stamped with the current time. Errors:
// "rng dead", "encrypt failed".
std::expected<Envelope, std::string> seal_envelope(const Key32& key, ByteView plaintext, std::uint64_t seq);

}  // namespace hl
