#pragma once

// The mirror viewer's guard, the proof of GET /mirror/view (the runner of the
// route table checks every route's proof, server/routes.hpp). Features include
// this header for the route table they declare.

#include <string>

#include "core/records.hpp"
#include "server/routes.hpp"

namespace hl::server {

// The viewer guard of GET /mirror/view: a loopback peer with an admitted
// origin that presents the viewer token ("?token=<mirror_viewer_token()>");
// otherwise the refusal line is printed and false returned.
bool mirror_viewer_admitted(const LanRequest& request);

// The proof that a viewer is this user's own page. Any local process can reach
// the loopback port and send any Origin header, so neither proves anything:
// the token is drawn at random once per start and reaches the page only over
// its bridge (the command get_mirror_viewer_token), which is itself guarded by
// the bridge's token. Empty when the system's random generator failed; then
// no viewer is admitted.
std::string mirror_viewer_token();

}  // namespace hl::server
