#pragma once

// What file transfer serves, and the one header of transfer/ the rest of the
// program includes (the folders inside transfer/ are its own): the upload and
// download routes, the window's commands for sending files, the outgoing queue
// and the transfer history, the queue restored from disk at start-up, and the
// setup step's task (the transfer worker started). The data port's
// connections are data_port's (data_port::data_connection_task, below),
// registered by app/ directly.

#include <chrono>

#include "lib/page_command.hpp"
#include "server/lan_routes.hpp"
#include "transfer/data_port/connection.hpp"

namespace hl::transfer {

server::RouteTable routes();
PageCommands commands();
// The outgoing queue read back from pending_downloads.json, on a thread of
// its own from the start of the program, so that a long queue does not hold
// up the LAN server's start: until it is in the table, every request that
// reads or changes the queue waits for it (see hold_queue_for_restore).
// wait_for_outgoing_queue joins the thread.
void start_restoring_outgoing_queue();
void wait_for_outgoing_queue();
// The "transfer worker" thread.
void start_setup_tasks();
// Quitting's one transfer step, in this order, as the one depends on the
// other: the completes in progress finish (30 s at most), so that a file
// being put in place, a copy to another drive above all, is not cut short;
// then the history rows still on their way, those the completes just ended
// with them, are sent (10 s more at most). What outlasts its bound is left,
// with a line, and quitting goes on.
struct QuitBounds {
  std::chrono::milliseconds completes{30'000};
  std::chrono::milliseconds history_rows{10'000};
};
void finish_at_quit(QuitBounds bounds = {});

}  // namespace hl::transfer
