#include "ancs/status.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "http/backend.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "state/backend.hpp"
#include "state/env.hpp"

namespace hl::ancs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPostTimeout = std::chrono::seconds(6);
constexpr auto kFirstRetry = std::chrono::milliseconds(5'000);
constexpr auto kLastRetry = std::chrono::milliseconds(300'000);

// One poster at a time carries phases to the backend: it posts the phase
// wanted now, and when that post completes, again whatever is wanted by then
// if it is not the phase the backend last confirmed (ANCS_LAST_PUBLISHED).
// So the backend ends with the current phase whatever order the changes and
// the answers come in. After a failed post it waits before the next one,
// longer after each failure in a row. Sign-out and sign-in each send their
// phase once, in order and at once, with the token of that moment, before
// the current phase is looked at again.
struct Post {
  std::string phase, token, uuid;
};
struct Publisher {
  std::mutex m;
  std::condition_variable wake;
  std::deque<Post> once;  // sign-out and sign-in
  std::string wanted;     // empty: nothing to do
  std::string token, uuid;
  bool running = false;     // a poster thread is at work
  bool waiting = false;     // ... in its pause after a failure
  int failures = 0;         // in a row
  Clock::time_point not_before{};
  std::uint64_t epoch = 0;  // sign-in and sign-out start over
  StatusPoster post_for_testing;
};
Publisher& publisher() {
  static Publisher* p = new Publisher();  // lives as long as any poster thread
  return *p;
}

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

void poster_loop() {
  Publisher& p = publisher();
  std::unique_lock lock(p.m);
  for (;;) {
    if (!p.once.empty()) {
      Post one = std::move(p.once.front());
      p.once.pop_front();
      StatusPoster post = p.post_for_testing;
      lock.unlock();
      bool ok = post ? post(one.token, one.uuid, one.phase) : ancs_status_post(one.token, one.uuid, one.phase);
      lock.lock();
      // Not retried itself; the current phase is, after the pause.
      note_answer(p, one.phase, ok);
      continue;
    }
    if (p.wanted.empty() || p.wanted == ANCS_LAST_PUBLISHED.get()) break;
    if (Clock::now() < p.not_before) {
      p.waiting = true;
      p.wake.notify_all();
      p.wake.wait_until(lock, p.not_before);
      p.waiting = false;
      continue;
    }
    std::string phase = p.wanted, token = p.token, uuid = p.uuid;
    std::uint64_t epoch = p.epoch;
    StatusPoster post = p.post_for_testing;
    lock.unlock();
    bool ok = post ? post(token, uuid, phase) : ancs_status_post(token, uuid, phase);
    lock.lock();
    if (p.epoch != epoch) continue;  // started over meanwhile: that answer confirms nothing
    note_answer(p, phase, ok);
  }
  p.running = false;
  p.wake.notify_all();
}

void forget_published() {
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  ANCS_LAST_PUBLISHED.set("");
  p.wanted.clear();
  p.failures = 0;
  p.not_before = {};
  p.waiting = false;  // a poster in its pause goes on at once
  ++p.epoch;
  p.wake.notify_all();
}

void publish(const std::string& phase, bool once) {
  if (phase != "off" && SIGNED_OUT.get()) return;
  std::string uuid = ANCS_DEVICE_UUID.get();
  if (uuid.empty()) return;
  auto token = account_token();
  if (!token) return;
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  p.wanted = phase;
  p.token = *token;
  p.uuid = uuid;
  if (once) p.once.push_back(Post{phase, *token, uuid});
  if (p.running) return;  // the poster takes it when its post completes
  if (!once && phase == ANCS_LAST_PUBLISHED.get()) return;
  p.running = true;
  if (!try_spawn_detached("ANCS status post", poster_loop)) {
    p.running = false;  // not sent: the next change tries again
  }
}

}  // namespace

void set_ancs_status(std::string phase, bool enabled, bool paired, std::optional<std::string> device_name,
                     std::optional<std::string> message) {
  AncsStatus status{std::move(phase), enabled, paired, std::move(device_name), std::move(message)};
  ANCS_STATUS.set(status);
  emit_event("ancs:status", write_compact(status));
  publish_ancs_status(status.phase);
}

AncsStatus ancs_get_status() { return ANCS_STATUS.get(); }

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

void republish_ancs_status() {
  std::string phase = ANCS_STATUS.get().phase;
  forget_published();
  publish(phase, true);
}

void set_ancs_toasts(bool enabled) { ANCS_TOASTS_ENABLED.set(enabled); }

void set_status_poster_for_testing(StatusPoster post) {
  Publisher& p = publisher();
  std::lock_guard lock(p.m);
  p.post_for_testing = std::move(post);
}

bool wait_status_posts_for_testing(std::chrono::milliseconds limit) {
  Publisher& p = publisher();
  std::unique_lock lock(p.m);
  return p.wake.wait_for(lock, limit, [&] { return !p.running || p.waiting; });
}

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
  p.waiting = false;
  p.wake.notify_all();
}

}  // namespace hl::ancs
