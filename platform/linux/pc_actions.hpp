#pragma once

// The services behind platform/power.hpp, one file each: logind and the screen
// saver (pc_logind.cpp), MPRIS (pc_mpris.cpp), PulseAudio (pc_pulse.cpp), the
// journal (power_journal.cpp). pc_actions.cpp chooses among them.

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

// Empty when a sound server answers, else why not.
std::string pulse_missing();
// One volume step on the default sink (+1 up, -1 down), or mute toggled (0).
std::expected<ActionRecord, std::string> pulse_volume(int step);

// Empty when the session bus answers, else why not.
std::string mpris_missing();
std::expected<std::unique_ptr<MediaSession>, std::string> mpris_current_session();

std::unique_ptr<MediaSession> journalled_media_session();

}  // namespace hl::platform::pc
