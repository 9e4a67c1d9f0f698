#pragma once

namespace hl::ui_commands {

// Plugs the command layer into the program: the page bridge's start and stop
// into start-up and shutdown, and sign-out, unpairing and the account clean-up
// into the phone's command handler. Called once by start-up (install_hooks)
// before any thread starts.
void install_command_layer();

}  // namespace hl::ui_commands
