#pragma once

// The proofs in front of the routes: each row of the route table names the
// proof it needs (server/routes.hpp), and the runner checks it before the row's
// handler. A row without a handler answers 501 with a JSON error ("<route> is
// not available in this build yet.").

#include <string>

#include "core/records.hpp"
#include "server/routes.hpp"

namespace hl::server {

// The runner of the route table for this PC: the proof the row names (token
// check, session check, viewer guard), then its handler.
RouteRunner lan_route_runner(RouteContext context);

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
