#pragma once

// POST /pair: a phone signed in to the same account as this PC sends its id,
// its X25519 public key and its access token sealed under the session key both
// ends derive. The handler opens the token, has the backend confirm whose
// session it is, and on success makes the phone the current pairing.

#include <cstdint>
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

// The handler; the body is already known to be JSON. Every outcome is a reply,
// its body a JSON object: success, message (and port, device_name on success).
RouteReply post_pair(const PcIdentity& pc, std::string_view body_json);

// Which account an access token belongs to, from a 300 s cache or the backend
// (at most 10 lookups in any 10 s); none when it is not a live session.
std::optional<VerifiedAccount> verify_account_token(const std::string& jwt);

// Records the desktop's row and the pair link at the backend, then derives
// the session key again. post_pair spawns it.
void complete_pairing_task(const PairingSession& session, const std::string& pc_name, const std::string& phone_token,
                           const std::string& phone_uuid, const std::string& pc_uuid);

}  // namespace hl::pairing
