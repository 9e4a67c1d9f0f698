#pragma once

// Running a system program to its end and collecting what it printed.

#include <expected>
#include <string>
#include <vector>

namespace hl::platform {

struct CapturedOutput {
  std::string standard_output;
  std::string standard_error;
};

// Runs the program (searched on PATH) with the arguments, without a console
// window, reads its standard output and error to their end and waits for it.
// The error is the system's message with its code, e.g. "No such file or
// directory (os error 2)", when it cannot be started or waited for.
std::expected<CapturedOutput, std::string> run_captured(const std::string& program, const std::vector<std::string>& args);

// Marks a descriptor close-on-exec, for descriptors a library opens without
// the flag (Boost.Asio's sockets and the connections its acceptors take): no
// program this process starts inherits it. False when the descriptor is not
// open.
bool set_close_on_exec(int fd);

}  // namespace hl::platform
