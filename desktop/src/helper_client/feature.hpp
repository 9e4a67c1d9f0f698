#pragma once

// What the helper client serves: the page's helper commands (setup_helper,
// helper_status, helper_current, write_helper_config, clear_helper_config),
// the helper IPC sync thread, its steps at the account's transitions (its
// service started at sign-in, the clears at sign-out and unpairing, the wipe
// after the account was deleted), and what the rest of the program asks of
// the helper: the phone's power words and the launch-at-login hand-over.

#include <string>

#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"

namespace hl::helper_client {

PageCommands commands();

// What the helper client does at the account's transitions.
AccountSteps account_steps();

// Starts the helper service on a detached thread ("helper service start");
// every failure ignored.
void spawn_helper_service_start();
// Asks the service manager to stop the helper service (blocking, failures
// ignored; service_control.cpp).
void stop_helper_service();
// True when the helper took the power word ("ok…" to the bare word; ipc_client.cpp).
bool helper_power_request(const std::string& word);
// Tells the helper of a launch-at-login change, on a detached thread.
void spawn_helper_autostart_thread(bool enabled);

// Starts the helper IPC sync thread.
void start_threads();

}  // namespace hl::helper_client
