#pragma once

#include <span>
#include <string>

namespace hl {

// Runs the desktop program with its command-line arguments (without the program
// name) and returns the process exit code.
// Headless for now: after start-up it waits for SIGINT/SIGTERM (or
// request_quit), takes the shutdown steps and ends the process with code 0.
int run_desktop(std::span<const std::string> args);

// The steps taken when the program is to quit, in order: mark the PC offline
// at the backend, stop the helper service, install a waiting update. Each
// swallows its own failure. (The tray's quit item and the window's close use
// these too.)
void run_shutdown_steps(const std::string& pc_uuid);

// Asks the running program to quit through the normal shutdown; returns at once.
void request_quit();

}  // namespace hl
