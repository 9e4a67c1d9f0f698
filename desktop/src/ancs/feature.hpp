#pragma once

// What notification mirroring serves: the page's ancs_* commands,
// set_ancs_toasts and lookup_app_icon; the slot through which sign-in,
// sign-out, unpairing and the phone's commands reach the manager; and the
// manager's thread.

#include "lib/app_state.hpp"
#include "lib/page_command.hpp"
#include "lib/subsystems.hpp"

namespace hl::ancs {

PageCommands commands();

NotificationMirroring subsystem_slot();

// Starts the manager with the PC's uuid on the thread "ANCS runtime", with a
// single-threaded runtime of its own; returns at once.
void start_manager(const AppState& state);

// The answer of ancs_enable while the desktop is signed out.
inline constexpr std::string_view kSignedOutRefusal = "Sign in to turn on notification mirroring.";

}  // namespace hl::ancs
