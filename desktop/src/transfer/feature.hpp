#pragma once

// What file transfer serves: the upload and download routes, the data port's
// connections, the window's commands for sending files, the outgoing queue
// and the transfer history, the queue restored from disk at start-up, and the
// setup step's task (the transfer worker started).

#include "lib/page_command.hpp"
#include "server/lan_routes.hpp"
#include "server/raw_connection.hpp"

namespace hl::transfer {

server::RouteTable routes();
PageCommands commands();
// The handler of the TCP data port (server port + 1).
server::RawConnectionHandler data_port_handler();
// The outgoing queue read back from pending_downloads.json, on a thread of
// its own from the start of the program, so that a long queue costs the start
// only what the steps before the LAN server leave of it; start-up waits for
// it (wait_for_outgoing_queue) before the LAN server starts.
void start_restoring_outgoing_queue();
void wait_for_outgoing_queue();
// The "transfer worker" thread.
void start_setup_tasks();
// At quit, first: the completes in progress finish (30 s at most), so that a
// file being put in place, a copy to another drive above all, is not cut short.
void finish_completes();
// At quit, then: the history rows still on their way, those of the completes
// just finished with them, are sent (10 s at most).
void finish_history_rows();

}  // namespace hl::transfer
