#pragma once

// The checks in front of each route and the handlers behind them. Each feature
// exports the handlers of its routes as a RouteTable, and app/ registers them
// (register_routes); a route whose handler has not been registered answers 501
// with a JSON error ("<route> is not available in this build yet.").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "server/routes.hpp"

namespace hl::server {

// What every route may know of the PC (copied from AppState at start).
struct RouteContext {
  std::string pc_uuid;
  std::string pc_device_name;
  std::uint16_t server_port = 0;
};

// A handler after its route's check: the pairing is the one the check handed on
// (none for the routes without a check). None refuses as not found.
using RouteHandler = std::function<std::optional<LanReply>(const RouteContext&, const RoutedRequest&,
                                                           const std::optional<PairingSession>&)>;

// One route of a feature's table, and the table.
struct RouteBinding {
  Route route;
  RouteHandler handler;
};
using RouteTable = std::vector<RouteBinding>;

void register_routes(const RouteTable& table);
void set_route_handler(Route route, RouteHandler handler);
void clear_route_handlers_for_testing();

// The runner of the route table for this PC: the check in front (token check,
// session check, viewer guard), then the handler.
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
