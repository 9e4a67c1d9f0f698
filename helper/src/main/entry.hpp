#pragma once

// The process entry: the first argument chooses a mode (--setup, --lock,
// --install, --uninstall, --version, --run-console, --help); no argument, or
// any other, hands the process to the service manager's dispatcher.

#include <string>
#include <vector>

namespace hl::helper {

// Runs the mode the arguments choose (the program name first) and returns the
// process exit code.
int helper_main(const std::vector<std::string>& args);

}  // namespace hl::helper
