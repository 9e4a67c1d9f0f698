#pragma once

// Every thread the desktop program starts, with the module that owns it; a
// detached one is started through spawn_detached / try_spawn_detached below,
// so that a refused thread is handled one way everywhere. A new module that
// starts a thread adds its line here.
//
//   thread                     owner                   lives
//   shared runtime (2)         lib/runtime             start_runtime .. stop_runtime
//   blocking pool (4)          lib/runtime             start_runtime .. stop_runtime
//   "mDNS start"               mdns/advertising        one registration
//   "heartbeat watch"          pairing_session/        until the process ends
//                              phone_presence
//   "presence publisher"       state/presence          until the process ends
//   "helper service start"     helper_client/feature   one start request
//   "helper autostart"         helper_client/feature   one hand-over
//   "helper IPC sync"          helper_client/sync      until the process ends
//   "helper clear"             helper_client/sync      one queue-key or credential clear
//   "clipboard listener"       clipboard/listener      until the process ends
//   "clipboard change"         clipboard/listener      one burst of changes
//   picture written ahead      clipboard/writer        one pushed PNG, while it is decoded: the
//     (joined)                                         file into the clipboard folder
//   picture digest (joined)    clipboard/image_png     one decoded PNG of a megabyte or more:
//                                                      its digest, over the rows as they are
//                                                      decoded
//   "LAN server"               app (server/)           until the process ends; it runs the
//                                                      server's own io thread (1), handler
//                                                      pool (4) and its connection workers: a
//                                                      pool, grown on demand up to one per
//                                                      place of the viewers, the data port and
//                                                      the mirror ingest, reused, joined at stop
//   window thread              ui_commands/dispatcher  until the process ends
//   "command wait"             ui_commands/dispatcher  one call of a command that waits long
//                                                      (helper_current)
//   page bridge                platform/page_bridge    start_page_bridge .. stop_page_bridge
//   "status event"             notifications           one status event
//   "sign-in account check"    ui_commands/account     one token's retried account check
//   "power action"             commands/handler        one power action
//   network facts (joined)     state/network_info      one query
//   generated app context      embedded_ui/context     one build at start-up, joined
//     (8 MiB stack)
//   "second quit request"      app                     shutdown
//   "shell command"            shell                   one window operation of the page
//   "window close"             shell                   one close of the window
//   "UI restore watchdog"      shell                   one probe of the page (5 s at most)
//   "main window report"       shell                   the start's window line (1 s at most)
//   DevTools reader, bounds    platform/window_chromium while the window's browser runs
//   poll (2)
//   instance listener          platform/single_instance until the process ends
//   GTK (one main loop)        platform/gtk_thread     from the first tray icon or the desktop's
//                                                      clipboard until the process ends: the tray
//                                                      and the clipboard's selection
//   "ANCS runtime"             ancs/manager            until the process ends; the manager's
//                                                      single-threaded runtime
//   BlueZ signals (1)          platform/ble_bluez      until the process ends (GLib loop)
//   PC actions watch (1)       platform/pc_watch       until the process ends (GLib loop): the
//                                                      buses' names and the buses
//   sound server watch (1)     platform/pc_watch       until the process ends (libpulse's
//                                                      threaded loop): the kept connection
//   Bluetooth call             platform/ble_bluez      one slow BlueZ call
//   toast                      ancs/toast_sink         one toast
//   "ANCS status post"         ancs/status             from the first phase report until the
//                                                      process ends; the reports, in order
//   "mirror watchdog"          mirror/session          until the process ends
//   "mirror sound"             mirror/audio            one session's sound (ends when the
//                                                      session drops its channel)
//   "update task"              updates/prefetch        one start: finishes an update an
//                                                      earlier run fetched
//   queue restore (joined)     transfer                one read of pending_downloads.json at start-up
//   "transfer worker"          transfer_worker         until the process ends; a cycle every 15 s
//   "transfer history"         transfer_history        from the first upload's history row until
//                                                      the process ends; the rows, in order
//   "upload spare file"        transfer/spare_file     from the first upload until the process
//                                                      ends, at the lowest priority: the next
//                                                      upload's temporary file, made ahead
//   data-port file side        data_port/connection    a pool, grown on demand up to one per
//                                                      data-port place, reused until the
//                                                      process ends: a range's file reader (to
//                                                      the phone) or writer (from it)

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace hl {

// Starts fn on a detached thread of its own. When the system refuses to create
// the thread, that one piece of work is not done and the program runs on, with
// the line "❌ spawning the <name> thread failed: …" on standard error.
// What fn throws ends its thread only, with the line
// "❌ the <name> thread stopped: …" on standard error.
void spawn_detached(const std::string& name, std::function<void()> fn);

// The same, for a caller that handles the refusal itself: the system's reason
// when it refuses to create the thread (nothing printed).
std::expected<void, std::string> try_spawn_detached(const std::string& name, std::function<void()> fn);

// Runs fn; what it throws (the system refusing a descriptor, a thread or
// memory, mostly) ends fn only, with the line "❌ <what> stopped: …" on
// standard error, never the process.
void run_guarded(const std::string& what, const std::function<void()>& fn);

// Every thread of the program is created here: the thread, or the system's
// reason when it refuses one. What fn throws is the caller's to catch.
std::expected<std::thread, std::string> start_thread(std::function<void()> fn);

// Fault injection for tests: of the next thread creations, `succeed` go ahead
// and then `refuse` are refused as the system refuses them (EAGAIN); later
// ones go ahead again. refuse_thread_starts(0, 0) clears it.
void refuse_thread_starts(std::size_t succeed, std::size_t refuse);

}  // namespace hl
