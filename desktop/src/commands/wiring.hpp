#pragma once

namespace hl {

// Plugs PC control, the clipboard and the status events into the program:
// the handlers of POST /command and GET/POST /clipboard into the LAN route
// table, the clipboard listener into start-up, and the status-event sender
// into the LAN server's dependencies. Called once by start-up (install_hooks)
// before any thread starts.
void install_pc_control();

}  // namespace hl
