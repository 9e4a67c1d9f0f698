#pragma once

// What notification mirroring serves: the page's ancs_* commands,
// set_ancs_toasts and lookup_app_icon; the manager's thread; and its steps at
// sign-in, sign-out, unpairing and the phone's sign-out.

#include <string_view>

#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"

namespace hl::ancs {

PageCommands commands();

// What notification mirroring does at the account's transitions.
AccountSteps account_steps();

// Installs the host's toasts (set_toast_sink), then starts the manager on the
// thread "ANCS runtime", with a single-threaded runtime of its own; returns
// at once.
void start_manager();

// The answer of ancs_enable while the desktop is signed out.
inline constexpr std::string_view kSignedOutRefusal = "Sign in to turn on notification mirroring.";

}  // namespace hl::ancs
