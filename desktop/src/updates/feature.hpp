#pragma once

// What updates serves, as app/ registers it: the page's update commands, the
// start-up task that finishes an update fetched by an earlier run, and the
// install of a fetched update on the quit paths.

#include <functional>

#include "lib/page_command.hpp"

namespace hl::updates {

PageCommands commands();

// Starts the "update task" thread (background_update_task).
void spawn_update_task();

// The quit paths' step: installs a fetched update (no relaunch); the process
// then ends there. Without one, or when it fails, returns.
void install_on_quit();

// How the process ends once an installer has started (app/ passes its tidy
// exit; it must not return).
void set_installer_started_exit(std::function<void()> exit);

}  // namespace hl::updates
