#pragma once

// What pairing serves: POST /pair, and the page's commands about the paired
// phone and the pairing QR code.

#include "lib/page_command.hpp"
#include "server/lan_routes.hpp"

namespace hl::pairing {

server::RouteTable routes();
PageCommands commands();

}  // namespace hl::pairing
