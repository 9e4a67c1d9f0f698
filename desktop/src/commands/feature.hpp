#pragma once

// What PC control serves: POST /command (the phone's commands) and the page's
// execute_command.

#include "lib/page_command.hpp"
#include "server/lan_routes.hpp"

namespace hl::commands {

server::RouteTable routes();
PageCommands commands();

}  // namespace hl::commands
