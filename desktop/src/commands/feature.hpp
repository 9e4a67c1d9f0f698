#pragma once

// What PC control serves: POST /command (the phone's commands) and the page's
// execute_command.

#include "lib/page_command.hpp"
#include "mirror/feature.hpp"
#include "server/lan_routes.hpp"

namespace hl::commands {

// POST /command; the phone's mirror_stop stops `mirror`'s session.
server::RouteTable routes(mirror::MirrorFeature& mirror);
PageCommands commands();

}  // namespace hl::commands
