#pragma once

// The start line that says which desktop service carries each of the phone's
// jobs on the PC, or where the journal stands in for one.

#include <string>

namespace hl::app {

// Chooses, per facility, what the PC actions, the clipboard and the opener use
// and returns the line, e.g.
// "🖥️ PC actions: logind, MPRIS, PulseAudio; clipboard: the desktop's (X11); opener: xdg-open" or
// "🖥️ PC actions: journal (no system bus, no session bus, no sound server); clipboard: folder (no display);
//  opener: journal (no desktop session)".
std::string host_services_line();

// Follows the services the PC actions rest on from now on, and prints the line
// again whenever what one of them uses changes.
void watch_host_services();

}  // namespace hl::app
