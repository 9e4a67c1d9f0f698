#pragma once

// The end-to-end cryptography shared by both programs and the phone: X25519,
// the HKDF session key, AES-256-GCM envelopes and the replay cache. Nothing
// here reads a file or the clock's owner: the desktop's identity key and the
// random nonce come from the callers (desktop/src/crypto, the helper).

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/records.hpp"

namespace hl {

// The smaller id, ":", the larger (byte order); the salt of the session key.
std::string pair_id(std::string_view a, std::string_view b);

// X25519 (RFC 7748, clamping inside): public key of a private scalar. Cannot
// fail short of OpenSSL running out of memory, which ends the process.
Key32 x25519_public_key(const Key32& private_key);
// Shared secret. A low-order or zero peer value (all-zero result) gives
// "garbage peer key (all-zero shared secret)".
std::expected<Key32, std::string> x25519_shared(const Key32& private_key, const Key32& peer_public);

// HKDF-SHA256 (RFC 5869).
std::expected<Bytes, std::string> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// The phone's public key from its base64 text (trimmed of surrounding Unicode
// white space). Errors: "peer public key not base64", "peer public key wrong length".
std::expected<Key32, std::string> decode_peer_public_key(std::string_view peer_public_key_text);

// The session key of a pairing from our identity key and the phone's public key
// as base64 text (trimmed of surrounding white space). Errors: "peer public key
// not base64", "peer public key wrong length", "garbage peer key (all-zero shared
// secret)", "hkdf failed".
std::expected<Key32, std::string> derive_session_key_from(const Key32& identity_key,
                                                          std::string_view peer_public_key_text,
                                                          std::string_view salt);

// The associated data of an envelope: decimal ts, ".", decimal seq.
std::string envelope_aad(std::int64_t ts, std::uint64_t seq);

// Seals with a caller-chosen nonce and time stamp (deterministic, for vectors
// and for the programs' own sealers, which draw the nonce and read the clock).
std::expected<Envelope, std::string> seal_envelope_with(const Key32& key, const Nonce12& nonce,
                                                        std::int64_t ts, ByteView plaintext,
                                                        std::uint64_t seq);
// Errors in order: "nonce not base64", "ciphertext not base64", "bad nonce length",
// "auth failed - not from the paired device". An Envelope opens as its own view.
// The plaintext is text (every envelope carries JSON), as its readers take it.
std::expected<std::string, std::string> open_envelope(const Key32& key, const EnvelopeView& envelope);

// Plain AES-256-GCM: ciphertext followed by the 16-byte tag.
std::expected<Bytes, std::string> gcm_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                                           ByteView plaintext);  // "encrypt failed"
std::expected<Bytes, std::string> gcm_open(const Key32& key, const Nonce12& nonce, ByteView aad,
                                           ByteView ciphertext_and_tag);  // "auth failed"
// The same into a buffer the caller owns (and may reuse from chunk to chunk):
// `out` must be exactly plaintext + 16 bytes for sealing and ciphertext_and_tag
// - 16 bytes for opening, else the call fails with the same texts. A failed
// open leaves `out` zeroed. `out` may start where the input starts (in place:
// the data port seals and opens each chunk inside its frame buffer).
std::expected<void, std::string> gcm_seal_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                               ByteView plaintext, std::span<std::uint8_t> out);
std::expected<void, std::string> gcm_open_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                               ByteView ciphertext_and_tag, std::span<std::uint8_t> out);

// The replay cache of accepted (ts, seq) pairs, trimmed to the last 60 s of the
// sealers' clocks. True when the pair is new and now recorded.
bool remember_envelope(std::int64_t ts, std::uint64_t seq);
// Same, against a given clock (tests).
bool remember_envelope_at(std::int64_t now_ms, std::int64_t ts, std::uint64_t seq);

// The seq of every envelope this process seals: 1 at start, +1 per envelope.
extern std::atomic<std::uint64_t> ENVELOPE_SEQ;
inline std::uint64_t next_envelope_seq() { return ENVELOPE_SEQ.fetch_add(1); }

// Current UTC time in Unix milliseconds.
std::int64_t unix_millis_now();

}  // namespace hl
