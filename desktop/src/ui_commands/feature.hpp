#pragma once

// What the command layer serves itself: the page's commands about the account
// (sign-in and sign-out, the desktop's key, unpairing), the settings and
// autostart, the secure store, the page's error reports and the dashboard
// figures; and the account's own steps at its transitions (the signed-out
// flag, the offline report, the token, mDNS, what is said and told to the
// page). The page bridge that carries every command is started by app/
// (ui_commands/start.hpp).

#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"

namespace hl::ui_commands {

PageCommands commands();

// The account's own steps at its transitions.
AccountSteps account_steps();

// Told of each launch-at-login change the page makes, after the entry and the
// setting are stored (app/: the helper client, which tells the helper); nobody
// until app/ sets it.
void set_autostart_listener(void (*listener)(bool enabled));

}  // namespace hl::ui_commands
