#pragma once

// The requests to end the program that reach a headless process (Ctrl-C, a
// service manager's stop): SIGINT and SIGTERM here.

namespace hl::platform {

// From now on a termination request no longer ends the process at once; it is
// kept until wait_for_termination_request takes it. Programs started later
// (the helper, for example) are not affected: they get the default handling.
// A write to a pipe or socket whose reader is gone fails with EPIPE from now
// on instead of ending the process.
void hold_termination_requests();

// Waits for the next termination request and returns its number.
int wait_for_termination_request();

// Makes a termination request to this process (a quit item or command uses it
// to end the program through the normal shutdown steps).
void request_termination();

}  // namespace hl::platform
