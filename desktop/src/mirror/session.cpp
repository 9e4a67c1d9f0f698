/*
 * Keeps at most one mirror session in the optional held by MIRROR_SESSION and announces its start,
 * its end and its metadata changes to the window. Starting fills the optional, frames and metadata
 * stamp it, and the watchdog or the stop command empties it through end_mirror_session. Status
 * events are built from the stored state, so a change has to be stored before it is emitted.
 * Stamping an empty optional does nothing, so a late frame cannot revive an ended session.
 */
#include "mirror/session.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "logging/console.hpp"
#include "mirror/audio.hpp"
#include "mirror/feature.hpp"
#include "mirror/ingest.hpp"
#include "pairing_session/phone_presence.hpp"

namespace hl::mirror {

MirrorClock default_mirror_clock() {
  return MirrorClock{.unix_seconds = [] { return unix_seconds_now(); },
                     .monotonic = [] { return std::chrono::steady_clock::now(); }};
}

std::int64_t mirror_unix_now(const MirrorFeature& mirror) { return mirror.CLOCK.unix_seconds(); }
std::chrono::steady_clock::time_point mirror_monotonic_now(const MirrorFeature& mirror) {
  return mirror.CLOCK.monotonic();
}

void start_mirror_session(MirrorFeature& mirror, std::uint64_t number, std::string device_name) {
  // One reading serves both started_at and last_frame_at, so the first status shows them equal.
  // The monotonic stamp starts the silence count even if no frame ever follows.
  const std::int64_t now = mirror_unix_now(mirror);
  mirror.MIRROR_SESSION.set(MirrorSession{.number = number,
                                   .device_name = std::move(device_name),
                                   .orientation = "portrait",
                                   .started_at = now,
                                   .last_frame_at = now,
                                   .last_frame_mono = mirror_monotonic_now(mirror)});
  emit_mirror_status(mirror);
  out_line("📺 Mirror session started");
}

bool mirror_session_is(const MirrorFeature& mirror, std::uint64_t number) {
  return mirror.MIRROR_SESSION.read([&](const std::optional<MirrorSession>& s) { return s && s->number == number; });
}

bool mirror_session_paused(const MirrorFeature& mirror, std::uint64_t number) {
  return mirror.MIRROR_SESSION.read(
      [&](const std::optional<MirrorSession>& s) { return s && s->number == number && s->paused; });
}

void note_mirror_frame(MirrorFeature& mirror) {
  const std::int64_t now = mirror_unix_now(mirror);
  const auto mono = mirror_monotonic_now(mirror);
  mirror.MIRROR_SESSION.update([&](std::optional<MirrorSession>& s) {
    if (!s) return;
    s->last_frame_at = now;
    s->last_frame_mono = mono;
  });
  // The early return above leaves just the lambda, so the phone's contact is recorded even without
  // a session.
  phone_presence::phone_seen({.proof = phone_presence::Proof::mirror_frame, .at = now});
}

void apply_mirror_metadata(MirrorFeature& mirror, const MirrorMetadata& m) {
  const std::int64_t now = mirror_unix_now(mirror);
  const auto mono = mirror_monotonic_now(mirror);
  const bool changed = mirror.MIRROR_SESSION.update([&](std::optional<MirrorSession>& s) {
    if (!s) return false;
    // A metadata frame without the flag keeps the stored pause state.
    const bool paused = m.paused.value_or(s->paused);
    // Compared before the fields are overwritten. The time stamps are left out, so repeated
    // metadata resets the silence count without causing an event.
    const bool differs = s->width != m.width || s->height != m.height || s->orientation != m.orientation ||
                         s->fps != m.fps || s->paused != paused;
    s->width = m.width;
    s->height = m.height;
    s->orientation = m.orientation;
    s->fps = m.fps;
    s->paused = paused;
    s->last_frame_at = now;
    s->last_frame_mono = mono;
    return differs;
  });
  if (changed) emit_mirror_status(mirror);
}

MirrorStatus mirror_status_payload(const MirrorFeature& mirror) {
  return mirror.MIRROR_SESSION.read([](const std::optional<MirrorSession>& s) {
    if (!s) return MirrorStatus{};
    return MirrorStatus{.active = true,
                        .device_name = s->device_name,
                        .orientation = s->orientation,
                        .width = s->width,
                        .height = s->height,
                        .fps = s->fps,
                        .started_at = s->started_at,
                        .last_frame_at = s->last_frame_at};
  });
}

void emit_mirror_status(const MirrorFeature& mirror) {
  APP_HANDLE.read([&](const std::shared_ptr<platform::AppHandle>& handle) {
    if (handle) handle->emit("mirror:status", write_compact(mirror_status_payload(mirror)));
  });
}

void end_mirror_session(MirrorFeature& mirror) {
  // Clears the session and learns whether there was one in the same call, so a repeated end prints
  // and emits nothing.
  const bool had = mirror.MIRROR_SESSION.exchange(std::nullopt).has_value();
  // Dropping the sender closes the playback thread's channel; it ends once
  // it has seen that.
  mirror.MIRROR_AUDIO.set(nullptr);
  close_streams_without_session(mirror);
  // The sound and the streams are dealt with before this return, so that happens even when no
  // session was stored.
  if (!had) return;
  out_line("📺 Mirror session ended");
  emit_mirror_status(mirror);
}

bool mirror_watchdog_tick(MirrorFeature& mirror) {
  const auto now = mirror_monotonic_now(mirror);
  const bool timed_out = mirror.MIRROR_SESSION.read([&](const std::optional<MirrorSession>& s) {
    if (!s) return false;
    const auto limit = s->paused ? kPausedSilenceLimit : kSilenceLimit;
    // The cast drops the fraction: 30.999 s counts as 30, which is not above the 30 s limit, while
    // 31 s is.
    return std::chrono::duration_cast<std::chrono::seconds>(now - s->last_frame_mono) > limit;
  });
  if (!timed_out) return false;
  out_line("📺 Mirror session timed out (no frames)");
  end_mirror_session(mirror);
  return true;
}

void run_mirror_watchdog(MirrorFeature& mirror, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      // Wakes early only for a stop request.
      std::unique_lock lock(m);
      // The predicate stays false, so a spurious wakeup goes back to waiting and a look comes
      // after the full second.
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    // A stop during the wait ends the loop without one more look.
    if (stop.stop_requested()) break;
    mirror_watchdog_tick(mirror);
  }
}

std::string stop_mirror(MirrorFeature& mirror) {
  // Read before the end clears it, and used just for the answer; the stop flag is set either way.
  const bool had = mirror.MIRROR_SESSION.get().has_value();
  mirror.MIRROR_STOP.set(true);
  end_mirror_session(mirror);
  return had ? "Mirror stopped" : "No active mirror session";
}

MirrorStatus get_mirror_status(const MirrorFeature& mirror) { return mirror_status_payload(mirror); }

float set_mirror_volume(MirrorFeature& mirror, float volume) {
  // NaN compares false both ways; it counts as silence.
  if (!(volume >= 0.0f)) volume = 0.0f;
  // 1.7 becomes 1.0, and so does positive infinity, which passes the check above.
  if (volume > 1.0f) volume = 1.0f;
  mirror.MIRROR_VOLUME.set(volume);
  return volume;
}

}  // namespace hl::mirror
