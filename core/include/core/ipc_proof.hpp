#pragma once

// How the desktop program proves its token to the helper without sending it.
// The helper opens each IPC connection with a fresh random challenge; the
// desktop program answers, in the place of the request line's first word,
// with a MAC over that challenge and its request, keyed by the token's digest
// (the form in which the helper keeps the token in ipc.tokens). A listener
// that is not the helper, whoever accepted the socket, so learns neither the
// token nor its digest, and no line that the helper would take on another
// connection: each challenge serves one connection and one request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace hl {

inline constexpr std::size_t kIpcChallengeBytes = 32;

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

}  // namespace hl
