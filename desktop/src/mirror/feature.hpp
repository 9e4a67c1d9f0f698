#pragma once

// What screen mirroring serves: the ingest port (server port + 2), the
// viewer WebSocket behind GET /mirror/view, the page's four mirror commands,
// the watchdog thread, and its step at sign-out and at the phone's sign-out.
// Everything it keeps lives in one MirrorFeature, which the program makes once
// (app/features.cpp) and hands to each of them.

#include <optional>
#include <string>

#include "core/global.hpp"
#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"
#include "mirror/audio.hpp"
#include "mirror/broadcast_channel.hpp"
#include "mirror/ingest.hpp"
#include "mirror/session.hpp"
#include "mirror/viewer.hpp"
#include "server/raw_connection.hpp"
#include "server/routes.hpp"
#include "server/viewer_socket.hpp"

namespace hl::mirror {

// Screen mirroring's state. Each value has its own lock, held only while it
// is copied in or out; never hold two at once. Lock order: APP_HANDLE before
// MIRROR_SESSION (the status event is built under APP_HANDLE's lock).
class MirrorFeature {
 public:
  // The clocks, the sound output and the ingest's limits are fixed here:
  // the program's own, or a test's stand-ins.
  explicit MirrorFeature(MirrorClock clock = default_mirror_clock(),
                         AudioOutputOpener opener = default_audio_output_opener(), IngestLimits limits = {});
  // Waits for the playback threads it started, which read its volume.
  ~MirrorFeature();
  MirrorFeature(const MirrorFeature&) = delete;
  MirrorFeature& operator=(const MirrorFeature&) = delete;

  // The current screen-mirroring session, or none.
  Global<std::optional<MirrorSession>> MIRROR_SESSION;

  // A stop of the running mirror ingest is requested (the window's stop, the
  // phone's mirror_stop, a sign-out); cleared by the next connection that
  // passes authentication.
  Global<bool> MIRROR_STOP{false};

  // The sending end towards the sound playback thread (audio.cpp), or null
  // while none runs.
  Global<std::shared_ptr<MirrorAudioSink>> MIRROR_AUDIO;
  // Playback volume, 0.0 to 1.0.
  Global<float> MIRROR_VOLUME{1.0f};

  // Items for the viewer sockets, sent by the ingest; capacity 256, created
  // with no receiver.
  BroadcastChannel<MirrorFrame> MIRROR_FRAMES{256};

  // What the session reads the time from, where the playback thread gets its
  // output, and the ingest's limits; set once, so read without a lock.
  const MirrorClock CLOCK;
  const AudioOutputOpener OPENER;
  const IngestLimits LIMITS;

  // The ingest's session numbers and streaming connections (ingest.hpp).
  IngestState ingest;
  // The playback threads still running (audio.hpp).
  PlaybackThreads playback_threads;
};

// stop_mirror, get_mirror_status, set_mirror_volume, get_mirror_viewer_token.
PageCommands commands(MirrorFeature& mirror);

// What screen mirroring does at the account's transitions.
AccountSteps account_steps(MirrorFeature& mirror);

// Serves each connection of the ingest port; this PC's id (this_pc_uuid(),
// lib/app_state.hpp) is what a lost pairing is looked up with at the backend.
server::RawConnectionHandler ingest_handler(MirrorFeature& mirror);

// GET /mirror/view: the window's viewer WebSocket, admitted only to this
// user's own window (the viewer token the page gets from get_mirror_viewer_token).
server::RouteTable routes();

// Serves each admitted viewer socket.
server::MirrorViewerHandler viewer_handler(MirrorFeature& mirror);

// Starts the watchdog ("mirror watchdog", until the process ends).
void start_watchdog(MirrorFeature& mirror);

}  // namespace hl::mirror
