#pragma once

// What `harborlume_desktop --help` prints: its arguments and every
// environment variable the program reads, in one table, so that a variable
// added to the code has one place to be named.

#include <span>
#include <string>

namespace hl::app {

// True when the arguments ask for the usage (--help or -h anywhere).
bool wants_usage(std::span<const std::string> args);

// The usage text, one line per argument and per variable.
std::string usage_text();

}  // namespace hl::app
