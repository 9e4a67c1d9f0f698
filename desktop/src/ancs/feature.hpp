#pragma once

// What notification mirroring serves: the page's ancs_* commands,
// set_ancs_toasts and lookup_app_icon; the manager's thread; and what sign-in,
// sign-out, unpairing and the phone's commands ask of it: send_ancs_command
// and ancs_allowed (ancs/commands.hpp), publish_ancs_off and
// republish_ancs_status (ancs/status.hpp).

#include "ancs/commands.hpp"
#include "ancs/status.hpp"
#include "lib/page_command.hpp"

namespace hl::ancs {

PageCommands commands();

// Starts the manager on the thread "ANCS runtime", with a single-threaded
// runtime of its own; returns at once.
void start_manager();

// The answer of ancs_enable while the desktop is signed out.
inline constexpr std::string_view kSignedOutRefusal = "Sign in to turn on notification mirroring.";

}  // namespace hl::ancs
