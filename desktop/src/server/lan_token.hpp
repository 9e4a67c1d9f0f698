#pragma once

// The LAN token: "hl1." + nonce + "." + ciphertext + "." + ts + "." + seq, the
// four parts after the prefix being the fields of an envelope that seals the
// request's claim. The phone mints tokens; the desktop only reads them.

#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace hl::server {

// The envelope of a token text, or none when the text is not of that form.
std::optional<Envelope> parse_lan_token(std::string_view text);

// An owned copy of a header value that begins with "hl1."; else none.
std::optional<std::string> lan_token_from_header(std::string_view value);

// A phone's device id: 1 to 64 characters, each an ASCII letter, digit or "-".
bool valid_device_id(std::string_view id);

}  // namespace hl::server
