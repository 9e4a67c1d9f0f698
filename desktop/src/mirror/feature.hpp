#pragma once

// What screen mirroring serves: the ingest port (server port + 2), the
// viewer WebSocket behind GET /mirror/view, the page's four mirror commands,
// the watchdog thread, and its step at sign-out and at the phone's sign-out.

#include <string>

#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"
#include "server/raw_connection.hpp"
#include "server/routes.hpp"
#include "server/viewer_socket.hpp"

namespace hl::mirror {

// stop_mirror, get_mirror_status, set_mirror_volume, get_mirror_viewer_token.
PageCommands commands();

// What screen mirroring does at the account's transitions.
AccountSteps account_steps();

// Serves each connection of the ingest port; this PC's id (this_pc_uuid(),
// lib/app_state.hpp) is what a lost pairing is looked up with at the backend.
server::RawConnectionHandler ingest_handler();

// GET /mirror/view: the window's viewer WebSocket, admitted only to this
// user's own window (the viewer token the page gets from get_mirror_viewer_token).
server::RouteTable routes();

// Serves each admitted viewer socket.
server::MirrorViewerHandler viewer_handler();

// Starts the watchdog ("mirror watchdog", until the process ends).
void start_watchdog();

}  // namespace hl::mirror
