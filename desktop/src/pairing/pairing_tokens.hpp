#pragma once

// The pairing codes this PC has shown in its QR payload: each may pair one
// phone, once, within 60 s of being shown.

#include <cstdint>
#include <string>

namespace hl::pairing {

inline constexpr std::int64_t kPairingTokenLifetimeMs = 60'000;

// Records a code shown at `issued_at_ms` (Unix milliseconds); codes older
// than their lifetime are dropped on the way.
void issue_pairing_token(const std::string& token, std::int64_t issued_at_ms);

enum class PairingTokenUse { accepted, unknown, used, expired };

// Whether the code would pair now (known, unused and fresh), without using it.
PairingTokenUse check_pairing_token(const std::string& token, std::int64_t now_ms);

// Marks the code used when it is known, unused and fresh at `now_ms`; only the
// caller that gets `accepted` may pair with it.
PairingTokenUse claim_pairing_token(const std::string& token, std::int64_t now_ms);

// Entries held (tests).
std::size_t pairing_token_count();

}  // namespace hl::pairing
