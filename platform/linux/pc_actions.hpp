#pragma once

// The services behind platform/power.hpp, one file each: logind and the screen
// saver (pc_logind.cpp), MPRIS (pc_mpris.cpp), PulseAudio (pc_pulse.cpp), the
// journal (power_journal.cpp). pc_actions.cpp chooses among them, and
// pc_watch.cpp follows the session to choose again.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/power.hpp"

namespace hl::platform::pc {

// Empty when logind answers on the system bus, else why not ("no system bus",
// "no logind").
std::string logind_missing();
// True when the session bus has the screen saver's name.
bool screen_saver_available();

// LockSession of the session this process runs in.
std::expected<ActionRecord, ActionCode> logind_lock();
// Closes the connection logind_lock keeps, waiting until it is closed.
void close_kept_system_bus();
// Lock on org.freedesktop.ScreenSaver.
std::expected<ActionRecord, ActionCode> screen_saver_lock();
// "PowerOff", "Reboot", "Suspend" or "Hibernate", not interactive; hibernate
// asks CanHibernate first.
std::expected<ActionRecord, ActionCode> logind_power(std::string_view method);
// Asks logind "CanPowerOff", "CanReboot", "CanSuspend" or "CanHibernate":
// success unless it says "no" or "na" ("CanSuspend na") or is not there ("no
// system bus", "no logind").
std::expected<void, ActionCode> logind_can(std::string_view question);

// Empty when a sound server answers, else why not ("no sound server", "no
// runtime folder").
std::string pulse_missing();
// Empty when the client may look for a sound server, else why not: without
// PULSE_SERVER and XDG_RUNTIME_DIR, libpulse would make a folder of the
// user's in the shared temporary folder.
std::string pulse_runtime_missing();
// One volume step on the default sink (+1 up, -1 down), or mute toggled (0).
std::expected<ActionRecord, std::string> pulse_volume(int step);

// Empty when the session bus answers, else why not.
std::string mpris_missing();
std::expected<std::unique_ptr<MediaSession>, std::string> mpris_current_session();

std::unique_ptr<MediaSession> journalled_media_session();

// What the session offers now, for the choice: each why empty where the
// service answers.
struct Seen {
  std::string logind_why;     // "no system bus", "no logind"
  bool screen_saver = false;  // the screen saver's name on the session bus
  std::string session_why;    // "no session bus"
  std::string sound_why;      // "no sound server", "no runtime folder"
};
Seen probe_session();
// The choice for what is seen; `before`, the choice until now, keeps a
// facility that was served by its service on it (refused, with the why)
// instead of falling to the journal.
PcActions decide(const Seen& seen, const PcActions* before);
// Makes the choice the one the actions use.
void take_choice(const PcActions& chosen);
// True when HL_PC_ACTIONS=journal keeps every facility in the journal.
bool journal_asked();

}  // namespace hl::platform::pc
