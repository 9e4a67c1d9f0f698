#pragma once

// The notification-mirroring manager: the one long-lived task, on a thread of
// its own with a single-threaded runtime. It owns ancs.json, takes commands
// from send_ancs_command (ancs/commands.hpp) and decides at every turn whether
// to wait, run the setup, run a session with the bonded phone, or forget it.
// It keeps what the window sees in the AncsFeature it is handed.

#include <memory>
#include <string>

#include "platform/ble.hpp"

namespace hl::ancs {

class AncsFeature;

// Runs the manager until its command channel closes (in practice, for the
// life of the program) on the calling thread. `time_scale` shortens every
// wait for tests.
// The PC it publishes for is this_pc_uuid() (lib/app_state.hpp).
void run_ancs_manager(AncsFeature& ancs, std::shared_ptr<platform::ble::Host> host, double time_scale = 1.0);

// With the host's own Bluetooth LE.
void run_ancs_manager(AncsFeature& ancs);

}  // namespace hl::ancs
