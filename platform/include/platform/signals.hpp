#pragma once

// The requests to end the program that reach a headless process (Ctrl-C, a
// service manager's stop): SIGINT and SIGTERM here.

namespace hl::platform {

// Holds the termination requests back in this thread and every thread it
// starts afterwards, so that only wait_for_termination_request sees them. Call
// it first thing, before any thread exists.
void hold_termination_requests();

// Waits for the next termination request and returns its number.
int wait_for_termination_request();

// Makes a termination request to this process (a quit item or command uses it
// to end the program through the normal shutdown steps).
void request_termination();

}  // namespace hl::platform
