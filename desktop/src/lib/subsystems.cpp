/*
 * Forwards calls to functions that other modules put into two process-wide slots. Each call takes
 * the function out of its slot and tests it first, because calling an empty std::function throws.
 * Most calls run on the caller's thread and last as long as the function does; the two spawn calls
 * hand it to a detached thread.
 */
#include "lib/subsystems.hpp"

#include "lib/globals.hpp"
#include "lib/threads.hpp"

namespace hl {
namespace {

template <class Slot, class Member, class... A>
void call_if_set(const Global<Slot>& slot, Member member, A&&... args) {
  if (auto fn = slot.get().*member) fn(std::forward<A>(args)...);
}

}  // namespace

std::expected<void, std::string> send_ancs_command(AncsCommandCode code) {
  auto send = NOTIFICATION_MIRRORING.get().send_command;
  if (!send) return std::unexpected(std::string("Notification mirroring is not running."));
  return send(code);
}

bool ancs_allowed() {
  auto allowed = NOTIFICATION_MIRRORING.get().allowed;
  if (allowed) return allowed();
  // With no function set, the answer follows the sign-in state alone.
  return !SIGNED_OUT.get();
}

void publish_ancs_off() { call_if_set(NOTIFICATION_MIRRORING, &NotificationMirroring::publish_off); }
void republish_ancs_status() { call_if_set(NOTIFICATION_MIRRORING, &NotificationMirroring::republish_status); }
void start_helper_service() { call_if_set(HELPER_CLIENT, &HelperClient::start_service); }
void stop_helper_service() { call_if_set(HELPER_CLIENT, &HelperClient::stop_service); }
void clear_helper_queue_key() {
  // Cleared first, so the program's own key is gone whether or not a helper function is set.
  HELPER_QUEUE_KEY.set(std::nullopt);
  // Then the helper is told to drop the key it was given, when one runs.
  call_if_set(HELPER_CLIENT, &HelperClient::clear_queue_key);
}
void clear_helper_device_credential() { call_if_set(HELPER_CLIENT, &HelperClient::clear_device_credential); }
void forget_helper_config() { call_if_set(HELPER_CLIENT, &HelperClient::forget_config); }
void wipe_helper_and_stop_service() { call_if_set(HELPER_CLIENT, &HelperClient::wipe_and_stop_service); }

bool helper_power_request(const std::string& word) {
  auto fn = HELPER_CLIENT.get().power_request;
  // An empty slot gives the same false as a helper that did not take the word.
  return fn && fn(word);
}

void spawn_helper_service_start() {
  auto fn = HELPER_CLIENT.get().start_service;
  if (!fn) return;
  spawn_detached("helper service start", std::move(fn));
}

void spawn_helper_autostart_thread(bool enabled) {
  auto fn = HELPER_CLIENT.get().follow_autostart;
  if (!fn) return;
  // The thread owns the function and the flag, so it needs nothing from this call after it
  // returns.
  spawn_detached("helper autostart", [fn = std::move(fn), enabled] { fn(enabled); });
}

}  // namespace hl
