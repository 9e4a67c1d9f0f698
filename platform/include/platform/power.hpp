#pragma once

// Power, lock, volume and media-session actions on the PC. Each facility is
// carried out by the desktop's own service where the session has it:
//
//   lock        logind on the system bus: LockSession of the session this
//               process runs in (GetSessionByPID), or, started outside any
//               session (by the user's service manager), the user's display
//               session; where logind refuses or has neither,
//               org.freedesktop.ScreenSaver Lock on the session bus
//   power       logind PowerOff / Reboot / Suspend / Hibernate, not interactive,
//               each asked first whether it can (CanPowerOff, CanReboot,
//               CanSuspend, CanHibernate "na" or "no" refuse it)
//   volume      the default output (sink) through PulseAudio's client library
//               (PipeWire serves the same): one step up or down, mute toggled
//   media       MPRIS on the session bus: the player that is playing, else the
//               one seen playing last, else a paused one
//
// Where the session lacks the service when the program starts (no system bus,
// no logind, no session bus, no sound server), or HL_PC_ACTIONS=journal asks
// for it, the facility's actions are appended instead, with their time, to the
// action journal host-actions.log in the local data folder, and succeed;
// nothing is locked, suspended or shut down. A journal that cannot be written
// makes the action fail with the system's error number.
//
// The choice follows the session (watch_pc_actions): a service that appears is
// used from then on; one that goes away after it was used leaves its facility
// refused, each action failing with the reason, until it comes back (the
// journal would answer "done" for a PC that did nothing).
//
// The sound server's client never puts anything of the user's in the shared
// temporary folder: without PULSE_SERVER it needs XDG_RUNTIME_DIR, and without
// either the volume keys keep to the journal ("no runtime folder").
//
// Journal line: "<UTC time, 2026-12-15T20:30:00.123Z> <action>\n".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hl::platform {

// Failed writes of the journal carry the system's numeric error code.
using HostCode = std::uint32_t;

// The code of a failed action, as text: the D-Bus error name when a desktop
// service refused ("org.freedesktop.DBus.Error.AccessDenied", or
// "CanHibernate na" when logind says hibernation is not available), the
// decimal error number when the journal could not be written.
using ActionCode = std::string;

// How an action was carried out, for the caller's log line ("logind
// LockSession c2"); empty when the journal took it (the journal is its record).
using ActionRecord = std::string;

// What each facility uses: the service, or the journal and why; a service
// with a why is refused (it went away after it was used). choose_pc_actions
// chooses from the session as it is now; the program calls it once at start
// and then follows the session with watch_pc_actions; tests call it again
// after pointing the buses and the sound server elsewhere. Every action before
// the first call chooses first.
struct PcActions {
  enum class Lock { logind, screen_saver, journal } lock = Lock::journal;
  bool power_logind = false;   // else the journal
  bool media_mpris = false;    // else the journal
  bool volume_pulse = false;   // else the journal
  std::string lock_why, power_why, media_why, volume_why;  // why the journal, or why refused
};
PcActions choose_pc_actions();

// Follows the services the choice rests on, for the rest of the process: the
// names on the buses (NameOwnerChanged of org.freedesktop.login1 and
// org.freedesktop.ScreenSaver), the buses themselves and the sound server's
// connection, each tried again every second while it is gone. When what a
// facility uses changes, the new choice is taken at once and on_change is
// called with it (on the watch's own thread). Started once; nothing to follow
// with HL_PC_ACTIONS=journal.
void watch_pc_actions(std::function<void(const PcActions&)> on_change);

// The start line's part for these facilities, e.g. "logind, MPRIS, PulseAudio",
// "logind, MPRIS, volume: journal (no sound server)",
// "lock and power: refused (no logind), MPRIS, PulseAudio" or
// "journal (HL_PC_ACTIONS=journal)".
std::string pc_actions_description(const PcActions& chosen);
// The same for the current choice.
std::string power_backend_name();

// The journal file: <local app data>/Harborlume/host-actions.log (the temporary
// folder standing in for local app data when it cannot be resolved).
std::filesystem::path host_actions_log_path();

// Appends one line for the action (the folder is created when missing).
std::expected<void, HostCode> journal_host_action(std::string_view action);

// Nothing to enable here: logind asks its own policy (polkit) at each call.
void enable_shutdown_privilege();

// Locks the session at once.
std::expected<ActionRecord, ActionCode> lock_workstation();
// Shuts the machine down, or restarts it; not interactive, apps not forced.
std::expected<ActionRecord, ActionCode> initiate_shutdown(bool reboot);
// Suspends (sleep) or hibernates.
std::expected<ActionRecord, ActionCode> set_suspend_state(bool hibernate);

// Whether the power action can be carried out now, asked before the word is
// answered (the action itself runs after the answer): the journal always can;
// logind must be on the system bus and its CanPowerOff / CanReboot /
// CanSuspend / CanHibernate must not say "no" or "na". The code says why not:
// "no system bus", "no logind", "CanSuspend no", or the D-Bus error name of
// the question.
std::expected<void, ActionCode> shutdown_possible(bool reboot);
std::expected<void, ActionCode> suspend_possible(bool hibernate);

// What the volume keys do (volume up 0xAF, down 0xAE, mute 0xAD) on the
// default output. The error text says why the sound server did not take it;
// another key is an error.
std::expected<ActionRecord, std::string> press_key(std::uint8_t virtual_key);

// The system's current media session (play/pause, next, previous).
class MediaSession {
 public:
  static constexpr int kPlaying = 4;  // playback status "playing"

  virtual ~MediaSession() = default;
  virtual std::expected<bool, std::string> try_skip_next() = 0;
  virtual std::expected<bool, std::string> try_skip_previous() = 0;
  virtual std::expected<bool, std::string> try_toggle_play_pause() = 0;
  virtual std::expected<int, std::string> playback_status() = 0;
  virtual std::expected<bool, std::string> try_pause() = 0;
  virtual std::expected<bool, std::string> try_play() = 0;
  // Who carried the requests, for the caller's log line ("MPRIS
  // org.mpris.MediaPlayer2.mpv"); empty for the journal.
  virtual ActionRecord record() const { return {}; }
};

// The current media session, or the system's text for why there is none (no
// MPRIS player on the session bus). The journal's session is always there and
// accepts every request; there $HL_MEDIA_SESSION=none stands for "no media
// application running".
std::expected<std::unique_ptr<MediaSession>, std::string> current_media_session();

}  // namespace hl::platform
