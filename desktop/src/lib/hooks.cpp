#include "lib/hooks.hpp"

#include "commands/wiring.hpp"
#include "pairing/install.hpp"
#include "ui_commands/install.hpp"

// The one place where later modules wire their steps into start-up and
// shutdown: each module's issue adds its lines to install_hooks, e.g.
//   hooks::run_lan_server.set(&hl::run_http_server);
//   hooks::MDNS_STARTER.set(&hl::start_mdns_broadcast);
// A hook left empty does nothing (the mDNS starter answers that mDNS is not
// available).

namespace hl::hooks {

void install_hooks() {
  // LAN server, pairing, mDNS advertising and session-key upkeep.
  pairing::install_lan_server();
  // Helper service start/stop and helper IPC sync: not wired yet.
  // PC control, the clipboard (routes and listener) and status events.
  install_pc_control();
  // Notification mirroring manager: not wired yet.
  // Page bridge and command dispatcher (start_page_bridge, stop_page_bridge),
  // and sign-out and unpairing for the phone's commands.
  ui_commands::install_command_layer();
  // Setup tasks and the downloaded-update install: not wired yet.
}

}  // namespace hl::hooks
