#include "ancs/status.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ancs/feature.hpp"
#include "core/json.hpp"
#include "http/backend.hpp"
#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "lib/serial_queue.hpp"
#include "state/backend.hpp"
#include "state/env.hpp"

namespace hl::ancs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPostTimeout = std::chrono::seconds(6);
constexpr auto kFirstRetry = std::chrono::milliseconds(5'000);
constexpr auto kLastRetry = std::chrono::milliseconds(300'000);

// The phases reach the backend one post at a time, in order, on the status
// lane: the phase wanted now, and when that post completes, again whatever is
// wanted by then if it is not the phase the backend last confirmed
// (ANCS_LAST_PUBLISHED). So the backend ends with the current phase whatever
// order the changes and the answers come in. After a failed post the next one
// waits, longer after each failure in a row. Every such post takes the access
// token held when it is sent, so a retry after a token refresh carries the
// new token, and with no token held (signed out) nothing is posted and
// nothing is retried: the next sign-in reports the phase again. Sign-out and
// sign-in each send their phase once, in order and at once, with the token of
// that moment (sign-out's is still held then), before the current phase is
// looked at again.
struct Publisher {
  std::mutex m;
  std::string wanted;  // empty: nothing to do; guarded by m
  int failures = 0;    // in a row; guarded by m
  Clock::time_point not_before{};  // guarded by m
  std::uint64_t epoch = 0;  // sign-in and sign-out start over; guarded by m
  int once_waiting = 0;     // sign-out and sign-in posts not started yet; guarded by m
};
Publisher& publisher() {
  static Publisher* p = new Publisher();  // lives as long as the lane's thread
  return *p;
}

SerialQueue& status_lane() {
  static SerialQueue* lane = new SerialQueue("ANCS status post");  // its thread lives as long as the process
  return *lane;
}

constexpr std::string_view kCurrentPhase = "current phase";

// Under p.m.
void note_answer(Publisher& p, const std::string& phase, bool ok) {
  if (ok) {
    ANCS_LAST_PUBLISHED.set(phase);
    p.failures = 0;
    p.not_before = {};
  } else {
    ++p.failures;
    p.not_before = Clock::now() + ancs_status_retry_delay(p.failures);
  }
}

void post_current_phase();

// Under p.m: the current phase is looked at once the pause, if any, is over.
void schedule_current_phase(const Publisher& p) {
  status_lane().post_latest(kCurrentPhase, post_current_phase, p.not_before);
}

void post_current_phase() {
  Publisher& p = publisher();
  std::unique_lock lock(p.m);
  if (p.wanted.empty() || p.wanted == ANCS_LAST_PUBLISHED.get()) return;
  if (p.once_waiting > 0) return;  // those go first; the last one looks again
  if (Clock::now() < p.not_before) {
    schedule_current_phase(p);  // asked for during the pause: after it
    return;
  }
  const auto token = account_token();
  const std::string uuid = this_pc_uuid();
  if (!token || uuid.empty()) return;
  const std::string phase = p.wanted;
  const std::uint64_t epoch = p.epoch;
  lock.unlock();
  const bool ok = ancs_status_post(*token, uuid, phase);
  lock.lock();
  if (p.epoch != epoch) return;  // started over meanwhile: that answer confirms nothing
  note_answer(p, phase, ok);
  schedule_current_phase(p);
}

void post_once(const std::string& token, const std::string& uuid, const std::string& phase) {
  Publisher& p = publisher();
  {
    std::lock_guard lock(p.m);
    --p.once_waiting;  // running now: nothing else runs before it ends
  }
  const bool ok = ancs_status_post(token, uuid, phase);
  std::lock_guard lock(p.m);
  // Not retried itself; the current phase is, after the pause.
  note_answer(p, phase, ok);
  schedule_current_phase(p);
}

void forget_published() {
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  ANCS_LAST_PUBLISHED.set("");
  p.wanted.clear();
  p.failures = 0;
  p.not_before = {};
  ++p.epoch;
  schedule_current_phase(p);  // a retry in its pause is dropped at once
}

void publish(const std::string& phase, bool once) {
  if (phase != "off" && SIGNED_OUT.get()) return;
  std::string uuid = this_pc_uuid();
  if (uuid.empty()) return;
  auto token = account_token();
  if (!token) return;
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  p.wanted = phase;
  if (!once) {
    schedule_current_phase(p);
    return;
  }
  ++p.once_waiting;
  status_lane().post([token = *token, uuid, phase] { post_once(token, uuid, phase); });
}

}  // namespace

void set_ancs_status(AncsFeature& ancs, std::string phase, bool enabled, bool paired,
                     std::optional<std::string> device_name, std::optional<std::string> message) {
  AncsStatus status{std::move(phase), enabled, paired, std::move(device_name), std::move(message)};
  ancs.ANCS_STATUS.set(status);
  emit_event("ancs:status", write_compact(status));
  publish_ancs_status(status.phase);
}

AncsStatus ancs_get_status(const AncsFeature& ancs) { return ancs.ANCS_STATUS.get(); }

void publish_ancs_status(const std::string& phase) { publish(phase, false); }

std::chrono::milliseconds ancs_status_retry_delay(int failures) {
  auto delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLastRetry; ++i) delay *= 2;
  return std::min(delay, kLastRetry);
}

bool ancs_status_post(const std::string& access_token, const std::string& device_uuid, const std::string& phase) {
  std::string key = supabase_publishable_key();
  if (key.empty()) return false;
  http::BackendAuth auth{supabase_url(), key, access_token};
  nlohmann::ordered_json body{{"p_device_uuid", device_uuid}, {"p_status", phase}};
  auto r = http::send(http::backend_rpc(auth, "update_ancs_status", body.dump(), kPostTimeout));
  return r && r->ok();
}

void publish_ancs_off() {
  forget_published();
  publish("off", true);
}

void republish_ancs_status(const AncsFeature& ancs) {
  std::string phase = ancs.ANCS_STATUS.get().phase;
  forget_published();
  publish(phase, true);
}

void set_ancs_toasts(AncsFeature& ancs, bool enabled) { ancs.ANCS_TOASTS_ENABLED.set(enabled); }

bool wait_status_posts_for_testing(std::chrono::milliseconds limit) { return status_lane().wait_quiet(limit); }

std::chrono::milliseconds status_pause_for_testing() {
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  if (p.not_before == Clock::time_point{}) return std::chrono::milliseconds(0);
  return ancs_status_retry_delay(p.failures);
}

void end_status_pause_for_testing() {
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  p.not_before = {};
  schedule_current_phase(p);
}

}  // namespace hl::ancs
