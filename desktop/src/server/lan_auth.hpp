#pragma once

// Who may use a LAN route: the check of a sealed LAN token (check_lan_token),
// shared by the protected routes, GET /health and the mirror ingest, and the
// filter of the token routes (the sealed routes' filter is server/sealed.hpp). Each refusal prints its one line (or none) and answers
// none; the route then refuses as not found.

#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "server/lan_http.hpp"

namespace hl::server {

// A copy of the current pairing when it is for this phone (byte for byte).
std::optional<PairingSession> paired_session_for(std::string_view device_id);

// The steps of the token check in their fixed order. `pc_id` given: a missing
// pairing may be restored from the backend (ServerDeps::restore_pairing).
// `method` absent: the claim kind "mirror" (no method or path compared).
// When the token passes, the phone was seen (phone_presence::phone_seen,
// Proof::lan_token) from `peer` ("address:port", when known: its address
// becomes the proven one) with the key the token opened under.
std::optional<PairingSession> check_lan_token(const std::optional<std::string>& token,
                                              const std::optional<std::string>& device_id,
                                              const std::optional<std::string>& pc_id,
                                              const std::optional<std::string>& method, std::string_view path,
                                              const std::optional<std::string>& peer);

// Whether a request's token opens under the current session key, is fresh
// and was minted for this method and path by the paired phone: the check a
// request's header passes before its body is read, so that only the phone's
// requests take from the share of the body budget kept for it. It writes no
// line and remembers nothing (the route's own check still refuses a
// replayed token).
bool lan_token_opens(const std::optional<std::string>& token, const std::optional<std::string>& device_id,
                     std::string_view method, std::string_view path);

// The filter in front of the transfer and download routes: x-hl-auth and
// x-device-uuid, the request's method and path. Never restores a pairing.
std::optional<PairingSession> require_lan_auth(const LanRequest& request);

}  // namespace hl::server
