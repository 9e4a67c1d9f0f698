#pragma once

// What the command layer's bodies use of subsystems that land later: one entry
// point per subsystem, each a set of slots that its module fills at start-up.
// A slot left empty does nothing (a command hand-over answers that the
// subsystem is not running), so sign-in, sign-out and unpairing run to the end
// whatever is built.

#include <expected>
#include <functional>
#include <string>

#include "core/global.hpp"

namespace hl::ui_commands {

// The notification-mirroring manager's commands, by their numbers.
enum class AncsCommandCode : int {
  enable = 0,
  disable = 1,
  forget = 2,
  dismiss = 3,
  perform = 4,
  clear_all = 5,
  resync = 6,
  pause = 7,
  resume = 8,
};

struct NotificationMirroring {
  // Hands one command to the manager; the error text when it is not running.
  std::function<std::expected<void, std::string>(AncsCommandCode)> send_command;
  // Whether mirroring may run now; empty means "while signed in".
  std::function<bool()> allowed;
  // Publishes the phase "off" / the current phase again.
  std::function<void()> publish_off;
  std::function<void()> republish_status;
};

struct ScreenMirroring {
  // Ends the mirror session (after MIRROR_STOP was set).
  std::function<void()> end_session;
};

struct HelperClient {
  std::function<void()> clear_queue_key;
  std::function<void()> clear_device_credential;
  // Asks the helper to forget its configuration (awaited by the caller).
  std::function<void()> forget_config;
  // Blocking: drops the helper's configuration, queue key and device
  // credential as far as it can, then stops the service.
  std::function<void()> wipe_and_stop_service;
  // Tells the helper of a launch-at-login change (runs on a thread of its own).
  std::function<void(bool enabled)> follow_autostart;
};

inline Global<NotificationMirroring> NOTIFICATION_MIRRORING;
inline Global<ScreenMirroring> SCREEN_MIRRORING;
inline Global<HelperClient> HELPER_CLIENT;

// The calls the bodies make; each does nothing while its slot is empty.
std::expected<void, std::string> send_ancs_command(AncsCommandCode code);
bool ancs_allowed();
void publish_ancs_off();
void republish_ancs_status();
void end_mirror_session();
void clear_helper_queue_key();
void clear_helper_device_credential();
void forget_helper_config();
void wipe_helper_and_stop_service();
// Starts a detached thread that tells the helper of the choice; returns at once.
void spawn_helper_autostart_thread(bool enabled);

}  // namespace hl::ui_commands
