#pragma once

// The process's GTK thread: one thread that runs GLib's default main context
// for every GTK user of the process (the tray, the desktop's clipboard). GTK
// is not thread-safe, and the display's events are dispatched on the default
// context, so there is one such thread, never one per user. Started on first
// use, it runs until the process ends; it owns the default context from before
// start_gtk_thread returns, so that g_main_context_invoke(nullptr, ...) from
// any other thread (the modules' way of running GTK code) always lands on it.

namespace hl::platform {

void start_gtk_thread();

}  // namespace hl::platform
