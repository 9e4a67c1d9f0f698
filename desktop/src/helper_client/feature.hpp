#pragma once

// What the helper client serves: the page's helper commands (setup_helper,
// helper_status, helper_current, write_helper_config, clear_helper_config),
// the slot through which the rest of the program reaches the helper (service
// start and stop, the phone's power words, the clears and the autostart
// hand-over), and the helper IPC sync thread.

#include "lib/page_command.hpp"

namespace hl::helper_client {

PageCommands commands();

// Fills the HELPER_CLIENT slot (lib/subsystems.hpp).
void install();

// Starts the helper IPC sync thread.
void start_threads();

}  // namespace hl::helper_client
