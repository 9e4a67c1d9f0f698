#pragma once

// What support serves, as app/ registers it: the page's support-logs, network
// settings, system information and test push commands, and the start-up step
// of the support-logs link.

#include <span>
#include <string>

#include "lib/page_command.hpp"

namespace hl::support {

PageCommands commands();

// Opens the support folder when the arguments carry "harborlume://support-logs";
// true when they did (a second start that carries it is for nothing else).
bool handle_launch_arguments(std::span<const std::string> args);

}  // namespace hl::support
