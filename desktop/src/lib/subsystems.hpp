#pragma once

// The slots of the subsystems that are not built yet, one entry point each,
// for the built modules that must reach them (sign-in and sign-out, unpairing,
// the phone's commands, the autostart setting). The subsystem's module fills
// its slot when it lands (app/ registers it); a slot left empty does nothing,
// or answers that the subsystem is not running, so those callers run to the
// end whatever is built. Once a subsystem is built and its callers may include
// its own header, its slot goes.

#include <expected>
#include <functional>
#include <string>

#include "core/global.hpp"

namespace hl {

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

// ancs: notification mirroring.
struct NotificationMirroring {
  // Hands one command to the manager; the error text when it is not running.
  std::function<std::expected<void, std::string>(AncsCommandCode)> send_command;
  // Whether mirroring may run now; empty means "while signed in".
  std::function<bool()> allowed;
  // Publishes the phase "off" / the current phase again.
  std::function<void()> publish_off;
  std::function<void()> republish_status;
};

// helper_client: the helper service and its IPC.
struct HelperClient {
  // Asks the service manager to start / stop the helper service; blocking,
  // every failure ignored.
  std::function<void()> start_service;
  std::function<void()> stop_service;
  // True when the helper took the power word ("ok…" to the bare word).
  std::function<bool(const std::string& word)> power_request;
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
inline Global<HelperClient> HELPER_CLIENT;

// The calls the built modules make; each does nothing while its slot is empty.
std::expected<void, std::string> send_ancs_command(AncsCommandCode code);
bool ancs_allowed();
void publish_ancs_off();
void republish_ancs_status();
void start_helper_service();
void stop_helper_service();
bool helper_power_request(const std::string& word);
void clear_helper_queue_key();
void clear_helper_device_credential();
void forget_helper_config();
void wipe_helper_and_stop_service();
// Starts a detached thread that starts the helper service / tells the helper
// of the choice; returns at once, and starts nothing while the slot is empty.
void spawn_helper_service_start();
void spawn_helper_autostart_thread(bool enabled);

}  // namespace hl
