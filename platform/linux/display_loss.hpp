#pragma once

// What a GTK module does when the X display goes away (the X server ended,
// the session logged out): GDK's own handler ends the process at once with
// status 1 and nothing said, before any shutdown step. Xlib ends the process
// as soon as an I/O-error handler returns, and GTK cannot go on without its
// display, so the handler here tells the program (which then ends in order,
// as at a logout) and keeps the GTK thread, the one thread that touches the
// display, from going on. For the modules that open the display (the tray,
// the desktop's clipboard), after GTK has opened it; one handler serves the
// process, whichever module set it last.

#include <X11/Xlib.h>
#include <unistd.h>

namespace hl::platform {

using DisplayLost = void();

inline DisplayLost*& display_lost_hook() {
  static DisplayLost* hook = nullptr;
  return hook;
}

inline int on_display_io_error(Display*) {
  if (DisplayLost* lost = display_lost_hook()) lost();
  // The GTK thread stays here until the process ends: returning would end it.
  for (;;) ::pause();
}

// `lost` runs on the GTK thread when the display's connection breaks; it must
// not wait for that thread.
inline void watch_display_loss(DisplayLost* lost) {
  display_lost_hook() = lost;
  XSetIOErrorHandler(on_display_io_error);
}

}  // namespace hl::platform
