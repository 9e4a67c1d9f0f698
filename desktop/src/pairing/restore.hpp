#pragma once

// A lost pairing found again at the backend: a phone whose LAN token names
// this PC (GET /health, the mirror ingest) while this PC holds no pairing for
// it is looked up among the phones of the signed-in account paired to this
// PC. The LAN check (server/lan_auth.cpp) asks through
// ServerDeps::restore_pairing, which app/ points here, and makes the phone
// the current pairing only once its token opened under the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/global.hpp"
#include "server/deps.hpp"

namespace hl::pairing {

// The Unix seconds of the last backend look-up of a lost pairing.
inline Global<std::int64_t> SESSION_RESTORE_LAST{0};

// The phones of the account paired to this PC as the last look-up listed
// them (at most 16), each with the session key its public key gives, and the
// Unix seconds of that look-up.
struct RestorablePhones {
  std::int64_t listed_at = 0;
  std::vector<server::RestorablePhone> phones;
};
inline Global<RestorablePhones> SESSION_RESTORE_PHONES;

// The pairing of this phone with this PC as the backend records it, with the
// key derived from the phone's public key there; none when the desktop is not
// signed in, the look-up is not due, or the backend does not list the phone.
std::optional<server::RestorablePhone> restore_lost_pairing(const std::string& device_id, const std::string& pc_id);

// RFC 3339 date-time to Unix seconds (the fraction dropped); none when it
// does not parse.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace hl::pairing
