#pragma once

// The one mirror session the desktop knows at a time (the feature's
// MIRROR_SESSION, mirror/feature.hpp): its creation by the ingest, what every
// frame and metadata frame does to it, its status for the window
// ("mirror:status" and get_mirror_status), its end, and the watchdog that ends
// a session whose stream has gone silent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/records.hpp"
#include "lib/globals.hpp"

namespace hl {

// The current screen-mirroring session (MirrorFeature::MIRROR_SESSION).
struct MirrorSession {
  std::uint64_t number = 0;  // the session number of the ingest connection that made it
  std::string device_name;
  std::string orientation = "portrait";
  std::int64_t started_at = 0;     // Unix seconds (UTC)
  std::int64_t last_frame_at = 0;  // Unix seconds (UTC), for the status
  // When the last frame came, on the monotonic clock: the watchdog measures
  // silence by this, so a change of the wall clock never ends a session.
  std::chrono::steady_clock::time_point last_frame_mono{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool paused = false;
};

}  // namespace hl

namespace hl::mirror {

class MirrorFeature;

// The clocks the session reads: Unix seconds for what the window is shown,
// the monotonic clock for every duration. Tests give the feature their own.
struct MirrorClock {
  std::function<std::int64_t()> unix_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};
MirrorClock default_mirror_clock();
std::int64_t mirror_unix_now(const MirrorFeature& mirror);
std::chrono::steady_clock::time_point mirror_monotonic_now(const MirrorFeature& mirror);

// A new session for an accepted stream with session number `number`; replaces
// any session there without ending it, emits the status and prints "📺 Mirror
// session started".
void start_mirror_session(MirrorFeature& mirror, std::uint64_t number, std::string device_name);

// True while the current session is the one with this number.
bool mirror_session_is(const MirrorFeature& mirror, std::uint64_t number);
// True while the current session is the one with this number and its phone
// says the stream is paused.
bool mirror_session_paused(const MirrorFeature& mirror, std::uint64_t number);

// Every frame of every type, after its payload was read: stamps the session's
// last frame and the phone's last contact.
void note_mirror_frame(MirrorFeature& mirror);

// A metadata frame: size, orientation, frame rate and (when given) the paused
// flag; emits the status when one of them changed.
void apply_mirror_metadata(MirrorFeature& mirror, const MirrorMetadata& metadata);

MirrorStatus mirror_status_payload(const MirrorFeature& mirror);
// "mirror:status" with the payload, built while the event is sent so that two
// events never leave in the opposite order of the changes they report.
void emit_mirror_status(const MirrorFeature& mirror);

// Ends the session (if any) and the sound; prints "📺 Mirror session ended"
// and emits the status when there was one. The phone's connection, if still
// open, is told to stop and closed.
void end_mirror_session(MirrorFeature& mirror);

// The silence allowed: 600 s while the phone says the stream is paused, else 30 s.
inline constexpr std::chrono::seconds kSilenceLimit{30};
inline constexpr std::chrono::seconds kPausedSilenceLimit{600};

// One watchdog look: ends a session silent for longer than its limit, in
// whole seconds of the monotonic clock; true when it ended one.
bool mirror_watchdog_tick(MirrorFeature& mirror);
// The watchdog: a look every second until stop is requested.
void run_mirror_watchdog(MirrorFeature& mirror, std::stop_token stop);

// The window's commands.
std::string stop_mirror(MirrorFeature& mirror);        // "Mirror stopped" or "No active mirror session"
MirrorStatus get_mirror_status(const MirrorFeature& mirror);
float set_mirror_volume(MirrorFeature& mirror, float volume);  // the stored volume, clamped to 0.0 to 1.0

}  // namespace hl::mirror
