#pragma once

#include <span>
#include <string>

namespace hl {

// Runs the desktop program with its command-line arguments (without the program
// name) and returns the process exit code.
int run_desktop(std::span<const std::string> args);

}  // namespace hl
