#pragma once

// Starting a program with administrator rights and waiting for its exit code
// (the desktop program runs the helper's installer mode this way).
//
// On this host there is no elevation prompt: the program runs directly, as the
// caller, and its exit code is returned. $HL_ELEVATION_ANSWER=decline stands
// for a user who declines the prompt.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hl::platform {

struct ElevatedOutcome {
  enum class Kind : std::uint8_t {
    exited,     // the program ended within the time-out; exit_code is its code
    cancelled,  // the user declined the elevation prompt
    timed_out,  // still running when the time-out passed; it is left running
    blocked,    // the file is missing, not accessible, or its start is forbidden
    failed,     // any other failure; error holds the sentence
  };
  Kind kind = Kind::failed;
  std::uint32_t exit_code = 0;
  std::string error;
};

// Runs `program` with the parameter line (split by the command-line rules of
// platform/command_line.hpp), hidden, and waits up to `timeout`. Whatever is
// in `standard_input` is written to the program's standard input, which is
// then closed: secrets travel there, never on the command line that every
// local process can read. A program ended by a signal exits with 128 + the
// signal's number. Failure texts: "couldn't start it (<code>)", "no process
// handle", "no exit code", "wait failed (<code>)".
// Whether this process runs with administrator rights (here: as root).
bool process_is_elevated();

ElevatedOutcome run_elevated(const std::string& program, std::string_view parameters,
                             std::chrono::nanoseconds timeout, std::string_view standard_input = {});

}  // namespace hl::platform
