#pragma once

// The JSON the LAN routes read and write: the sealed envelope, the claim inside
// a LAN token and the sealed access token of a pairing request, read with the
// record rules of core/json.hpp (unknown keys skipped, absent or null optional
// keys empty, a key given twice refused, the array form accepted).

#include <expected>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace hl::server {

// The envelope viewing `text` (its base64 is not copied out; a long
// ciphertext's bytes are decoded as it is read, JsonBase64Ref): valid while
// `text` is.
std::expected<EnvelopeView, std::string> envelope_from_json(std::string_view text);
std::expected<EnvelopeView, std::string> envelope_from_json(std::string&& text) = delete;  // would view a temporary
std::expected<LanClaim, std::string> token_claim_from_json(std::string_view text);
// The "jwt" of a sealed access token.
std::expected<std::string, std::string> sealed_token_from_json(std::string_view text);

// {"n":…,"c":…,"ts":…,"seq":…} in declared order, compact.
std::string envelope_to_json(const Envelope& envelope);

// The body is JSON (an object, when asked); the reader's reason otherwise. An
// object is a record's and refuses a key given twice; any other body is any
// JSON value, where the last of two values of a key stands.
std::expected<void, std::string> check_json_body(std::string_view text, bool require_object);

}  // namespace hl::server
