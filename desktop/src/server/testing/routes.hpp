#pragma once

// The route table changed after start-up, for tests alone: the program
// registers every feature's rows once and never changes them afterwards.

#include "server/routes.hpp"

namespace hl::server {

// Replaces the handler of a registered row (null: the row answers 501).
void set_route_handler(Route route, RouteHandler handler);

// Forgets every row.
void clear_routes_for_testing();

}  // namespace hl::server
