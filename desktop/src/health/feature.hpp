#pragma once

// What health serves: GET /health, and the page's set_ui_theme (the theme the
// health reply reports).

#include "lib/page_command.hpp"
#include "server/lan_routes.hpp"

namespace hl::health {

server::RouteTable routes();
PageCommands commands();

}  // namespace hl::health
