#pragma once

// What pairing serves: POST /pair, the page's commands about the paired
// phone and the pairing QR code, and its steps at sign-out and unpairing.

#include <cstdint>

#include "core/global.hpp"
#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"
#include "server/lan_routes.hpp"

namespace hl {

// The port written into the pairing QR payload; start-up stores the chosen
// server port here so the QR code and the LAN server agree.
inline Global<std::uint16_t> QR_PORT{5000};

}  // namespace hl

namespace hl::pairing {

server::RouteTable routes();
PageCommands commands();

// What pairing does at the account's transitions.
AccountSteps account_steps();

}  // namespace hl::pairing
