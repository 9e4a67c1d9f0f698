#pragma once

namespace hl::pairing {

// Wires the LAN server, pairing, the session-key upkeep and mDNS advertising
// into start-up: the real identity key, session file, backend settings and
// battery reading behind the LAN checks; the POST /pair handler; the LAN
// server thread's body; the mDNS starter; the restore of a saved key.
void install_lan_server();

}  // namespace hl::pairing
