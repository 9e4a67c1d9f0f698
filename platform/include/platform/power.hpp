#pragma once

// Power, lock, key and media-session actions on the PC. On this host every
// action is appended, with its time, to the action journal host-actions.log in
// the local data folder and then succeeds; nothing is locked, suspended or shut
// down. A journal that cannot be written makes the action fail with the
// system's error code, as the real call would fail with its last-error code.
//
// Journal line: "<UTC time, 2026-12-15T20:30:00.123Z> <action>\n".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace hl::platform {

// Failed host calls carry the system's numeric error code (the last-error value).
using HostCode = std::uint32_t;

// The journal file: <local app data>/Harborlume/host-actions.log (the temporary
// folder standing in for local app data when it cannot be resolved).
std::filesystem::path host_actions_log_path();

// Appends one line for the action (the folder is created when missing).
std::expected<void, HostCode> journal_host_action(std::string_view action);

// Enables the shutdown privilege of the process; failures are silent.
void enable_shutdown_privilege();

// Locks the workstation at once.
std::expected<void, HostCode> lock_workstation();
// Shuts the machine down, or restarts it; planned, no time-out, apps not forced.
std::expected<void, HostCode> initiate_shutdown(bool reboot);
// Suspends (sleep) or hibernates.
std::expected<void, HostCode> set_suspend_state(bool hibernate);

// Presses and releases one virtual key (volume up 0xAF, down 0xAE, mute 0xAD).
void press_key(std::uint8_t virtual_key);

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
};

// The current media session, or the system's text for why there is none. On
// this host a journalled session is always there and accepts every request;
// $HL_MEDIA_SESSION=none stands for "no media application running".
std::expected<std::unique_ptr<MediaSession>, std::string> current_media_session();

}  // namespace hl::platform
