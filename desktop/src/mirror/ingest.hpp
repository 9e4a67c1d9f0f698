#pragma once

// The mirror ingest: one connection on the ingest port (server port + 2),
// from the phone's authentication line through its stream of frames.
//
// A connection that is not the current session's any more (a newer phone
// connection took over, or the session was ended) writes the stop command and
// closes at once, so that two streams never mix in one decoder and a phone
// that went silent does not hold its place.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/raw_connection.hpp"

namespace hl::mirror {

class MirrorFeature;

struct IngestLimits {
  // How long a new connection may take to send its authentication line. How
  // many may be authenticating at once is the listener's business: it admits
  // ingest connections as it admits HTTP ones, and an accepted line marks one
  // a client.
  std::chrono::milliseconds auth_timeout{10'000};
};

// The connections that stream a session, by session number. When a session
// ends (the watchdog, a stop, sign-out) or a newer connection takes over, the
// connections that lost theirs are woken at once: their read returns, they
// write the stop command and close, instead of holding their place until the
// phone's next frame, which may never come.
class IngestStreams {
 public:
  void add(std::uint64_t number, server::RawConnection& conn);
  void remove(std::uint64_t number);
  // Wakes each listed connection whose number `lost` holds for. A connection
  // is alive while it is listed: it removes itself under the lock before it
  // ends.
  void wake(const std::function<bool(std::uint64_t)>& lost);

 private:
  std::mutex mutex_;  // guards open_; taken after HAND_ON, before any Global's lock
  std::map<std::uint64_t, server::RawConnection*> open_;
};

// What the ingest keeps across its connections (a member of the feature).
struct IngestState {
  // Counts ingest connections that passed authentication; each keeps the new
  // value as its session number (lock-free).
  std::atomic<std::uint64_t> MIRROR_SESSION_COUNTER{0};
  // Held while a connection checks that the session is still its own and
  // hands a frame on, and while a new session starts: so a connection that is
  // taken over cannot slip one more frame in after the newer stream has
  // begun. Taken before any Global's lock, never while one is held.
  std::mutex HAND_ON;
  IngestStreams streams;
};

// Wakes the streaming connections whose session has ended or was taken over
// (or that a stop request reaches), so that they stop and close now. Called
// wherever the session ends.
void close_streams_without_session(MirrorFeature& mirror);

// The whole life of one connection; an error only when writing the ready
// reply failed. A connection that fails before its authentication line was
// accepted says so in a line summed up with the others of its kind
// (RawConnection::note_line).
std::expected<void, std::string> handle_mirror_connection(MirrorFeature& mirror, server::RawConnection& conn,
                                                          const std::string& pc_id);

// handle_mirror_connection, its error printed as "⚠️ Mirror conn error: …".
void mirror_connection_task(MirrorFeature& mirror, std::unique_ptr<server::RawConnection> conn,
                            const std::string& pc_id);

// Phone text made fit for one console line: C0 and C1 control characters and
// DEL removed (the text is UTF-8).
std::string strip_control_characters(std::string_view text);

}  // namespace hl::mirror
