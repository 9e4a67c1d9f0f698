#pragma once

// POST /pair: a phone signed in to the same account as this PC sends its id,
// its X25519 public key and its access token sealed under the session key both
// ends derive. The handler opens the token, has the backend confirm whose
// session it is, and on success makes the phone the current pairing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.hpp"
#include "lib/handles.hpp"
#include "server/route_reply.hpp"

namespace hl::pairing {

// The PC as the pairing reply and the completion task name it.
struct PcIdentity {
  std::string pc_uuid;
  std::string pc_device_name;
  std::uint16_t server_port = 0;
};

// The handler; the body is already known to be JSON, `address` is the
// peer's (without its port). Every outcome is a reply, its body a JSON
// object: success, message (and port, device_name on success).
RouteReply post_pair(const PcIdentity& pc, std::string_view body_json, const std::string& address = "");

// Why an access token's account is not known.
enum class AccountRefusal {
  not_a_session,  // the backend did not confirm it (or could not be reached)
  too_many,       // the address used its 10 lookups of the last 10 s
  busy,           // the address holds its places to wait on the backend (server/backend_waits.hpp)
};

// Which account an access token belongs to, from a 300 s cache or the
// backend. The lookups are counted per asking address (at most 10 in any
// 10 s each), and the wait for the backend holds a place of the address
// beside the route workers, never one of them.
std::expected<VerifiedAccount, AccountRefusal> verify_account_token(const std::string& jwt, const std::string& address);

// Records the desktop's row and the pair link at the backend, then derives
// the session key again. post_pair spawns it.
void complete_pairing_task(const PairingSession& session, const std::string& pc_name, const std::string& phone_token,
                           const std::string& phone_uuid, const std::string& pc_uuid);

}  // namespace hl::pairing
