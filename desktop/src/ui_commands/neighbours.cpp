/*
 * Forwards the command bodies' calls to whatever functions the other subsystems have put in their
 * slots. Each call copies its slot first, then tests and runs that copy, so the function tested is
 * the one that runs.
 */
#include "ui_commands/neighbours.hpp"

#include <thread>

#include "lib/globals.hpp"

namespace hl::ui_commands {

std::expected<void, std::string> send_ancs_command(AncsCommandCode code) {
  auto send = NOTIFICATION_MIRRORING.get().send_command;
  if (!send) return std::unexpected(std::string("Notification mirroring is not running."));
  return send(code);
}

// The manager's own rule wins when it is set; without it the signed-out flag decides, so a
// signed-in user is allowed.
bool ancs_allowed() {
  auto allowed = NOTIFICATION_MIRRORING.get().allowed;
  if (allowed) return allowed();
  return !SIGNED_OUT.get();
}

void publish_ancs_off() {
  if (auto fn = NOTIFICATION_MIRRORING.get().publish_off) fn();
}

void republish_ancs_status() {
  if (auto fn = NOTIFICATION_MIRRORING.get().republish_status) fn();
}

void end_mirror_session() {
  if (auto fn = SCREEN_MIRRORING.get().end_session) fn();
}

void clear_helper_queue_key() {
  if (auto fn = HELPER_CLIENT.get().clear_queue_key) fn();
}

void clear_helper_device_credential() {
  if (auto fn = HELPER_CLIENT.get().clear_device_credential) fn();
}

void forget_helper_config() {
  if (auto fn = HELPER_CLIENT.get().forget_config) fn();
}

void wipe_helper_and_stop_service() {
  if (auto fn = HELPER_CLIENT.get().wipe_and_stop_service) fn();
}

void spawn_helper_autostart_thread(bool enabled) {
  auto fn = HELPER_CLIENT.get().follow_autostart;
  if (!fn) return;
  // The thread owns its copy of the function and of the flag, because it is detached and outlives
  // this call.
  std::thread([fn = std::move(fn), enabled] { fn(enabled); }).detach();
}

}  // namespace hl::ui_commands
