#pragma once

// What the clipboard serves: POST /clipboard and GET /clipboard, and the
// listener that keeps the PC's current item (its threads start at start-up).

#include "lib/app_state.hpp"
#include "server/lan_routes.hpp"

namespace hl::clipboard {

server::RouteTable routes();

// Starts the clipboard listener with the live settings (returns at once).
void start_listener(const AppState& state);

}  // namespace hl::clipboard
