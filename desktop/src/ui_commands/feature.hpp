#pragma once

// What the command layer serves itself: the page's commands about the account
// (sign-in and sign-out, the desktop's key, unpairing), the settings and
// autostart, the secure store, the page's error reports and the dashboard
// figures. The page bridge that carries every command is started by app/
// (ui_commands/start.hpp).

#include "lib/page_command.hpp"

namespace hl::ui_commands {

PageCommands commands();

}  // namespace hl::ui_commands
