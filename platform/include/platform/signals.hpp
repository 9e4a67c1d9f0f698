#pragma once

// The requests to end the program that reach a headless process (Ctrl-C, a
// service manager's stop, a logout): SIGINT and SIGTERM here; and those the
// program makes itself (the tray's quit item, the window's close, the display
// it shows on gone away).

#include <string>

namespace hl::platform {

// From now on a termination request no longer ends the process at once; it is
// kept until wait_for_termination_request takes it. Programs started later
// (the helper, for example) are not affected: they get the default handling.
// A write to a pipe or socket whose reader is gone fails with EPIPE from now
// on instead of ending the process.
void hold_termination_requests();

struct TerminationRequest {
  int signal = 0;       // SIGINT or SIGTERM; the program's own requests carry SIGTERM
  bool outside = true;  // a signal sent to the process, not a request of its own
  std::string reason;   // why the program asked, when it said (empty for a signal)
};

// Waits for the next termination request, in the order they came.
TerminationRequest wait_for_termination_request();

// Makes a termination request of the program's own (a quit item or command
// uses it to end the program through the normal shutdown steps), with the
// reason the shutdown line gives, if any. Safe from any thread, not from a
// signal handler.
void request_termination(std::string reason = {});

}  // namespace hl::platform
