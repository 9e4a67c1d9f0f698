#pragma once

// How the desktop program proves its token to the helper without sending it.
// The helper opens each IPC connection with a fresh random challenge; the
// desktop program answers, in the place of the request line's first word,
// with a MAC over that challenge and its request, keyed by the token's digest
// (the form in which the helper keeps the token in ipc.tokens). A listener
// that is not the helper, whoever accepted the socket, so learns neither the
// token nor its digest, and no line that the helper would take on another
// connection: each challenge serves one connection and one request.
//
// The helper proves itself back the same way: the desktop program sends a
// fresh nonce of its own after its proof, and the helper's reply line starts
// with a MAC over the challenge, that nonce, the request and the reply, made
// with the key that proved the request. A reply without it is nobody's word:
// whatever holds the port cannot make a command count as done. The one
// secret a request carries, the queue key, travels sealed under a key derived
// from the token's key, so that nothing but the helper can read it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace hl {

inline constexpr std::size_t kIpcChallengeBytes = 32;
inline constexpr std::size_t kIpcNonceBytes = 32;

// The line the helper opens a connection with, without its line feed:
// "challenge " and the challenge's 32 bytes in lower-case hexadecimal.
std::string ipc_challenge_line(ByteView challenge);
// The challenge's 64 hexadecimal digits from such a line (surrounding white
// space ignored); none for any other line.
std::optional<std::string> parse_ipc_challenge_line(std::string_view line);

// The key a token proves itself with: the lower-case hexadecimal SHA-256 of
// its UTF-8 bytes, as ipc.tokens holds it.
std::string ipc_token_key(std::string_view token);

// HMAC-SHA256 keyed by the key's text over the challenge's digits, one space
// and the request (trimmed, as the helper reads it), in lower-case
// hexadecimal (64 digits).
std::string ipc_proof(std::string_view token_key, std::string_view challenge, std::string_view request);
// The proof is that of the key for this challenge and request (compared in
// constant time).
bool ipc_proof_matches(std::string_view proof, std::string_view token_key, std::string_view challenge,
                       std::string_view request);

// The helper's proof of its reply: HMAC-SHA256 keyed by the key's text over
// "reply", the challenge's digits, the desktop program's nonce (as it was
// sent) and the request (trimmed), each followed by one line feed, then the
// reply (trimmed); in lower-case hexadecimal. The word "reply" keeps it apart
// from every request proof, which starts with the challenge's digits.
std::string ipc_reply_proof(std::string_view token_key, std::string_view challenge, std::string_view nonce,
                            std::string_view request, std::string_view reply);
// The reply line without its line feed: the proof, one space, the reply.
std::string ipc_proven_reply_line(std::string_view token_key, std::string_view challenge, std::string_view nonce,
                                  std::string_view request, std::string_view reply);
// The reply of such a line (surrounding white space ignored) when its proof
// is the key's for this challenge, nonce and request; none for any other line.
std::optional<std::string> open_ipc_reply_line(std::string_view line, std::string_view token_key,
                                               std::string_view challenge, std::string_view nonce,
                                               std::string_view request);

// The queue key for "qkey <pc> <sealed>": AES-256-GCM under HKDF-SHA256 of the
// token's key (info "harborlume helper queue key", no salt) with the PC id as
// associated data; the word is the standard base64 (with padding) of the
// 12-byte nonce, the ciphertext and the tag. None only when OpenSSL fails.
std::optional<std::string> seal_ipc_queue_key(std::string_view token_key, std::string_view pc, const Key32& key,
                                              const Nonce12& nonce);
// The key such a word seals for this PC id under this token's key; none for
// anything else.
std::optional<Key32> open_ipc_queue_key(std::string_view token_key, std::string_view pc, std::string_view sealed);

}  // namespace hl
