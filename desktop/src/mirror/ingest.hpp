#pragma once

// The mirror ingest: one connection on the ingest port (server port + 2),
// from the phone's authentication line through its stream of frames.
//
// A connection that is not the current session's any more (a newer phone
// connection took over, or the session was ended) writes the stop command and
// closes at once, so that two streams never mix in one decoder and a phone
// that went silent does not hold its place.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/raw_connection.hpp"

namespace hl::mirror {

struct IngestLimits {
  // How long a new connection may take to send its authentication line. How
  // many may be authenticating at once is the listener's business: it admits
  // ingest connections as it admits HTTP ones, and an accepted line marks one
  // a client.
  std::chrono::milliseconds auth_timeout{10'000};
};
void set_ingest_limits(IngestLimits limits);

// Wakes the streaming connections whose session has ended or was taken over
// (or that a stop request reaches), so that they stop and close now. Called
// wherever the session ends.
void close_streams_without_session();

// The whole life of one connection; an error only when writing the ready
// reply failed. A connection that fails before its authentication line was
// accepted says so in a line summed up with the others of its kind
// (RawConnection::note_line).
std::expected<void, std::string> handle_mirror_connection(server::RawConnection& conn, const std::string& pc_id);

// handle_mirror_connection, its error printed as "⚠️ Mirror conn error: …".
void mirror_connection_task(std::unique_ptr<server::RawConnection> conn, const std::string& pc_id);

// Phone text made fit for one console line: C0 and C1 control characters and
// DEL removed (the text is UTF-8).
std::string strip_control_characters(std::string_view text);

}  // namespace hl::mirror
