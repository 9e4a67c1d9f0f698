#pragma once

// One connection of the TCP data port: the 52-byte header, then one range in
// the direction the lookup decides: a queued download is served to the phone
// in sealed frames, an announced upload is taken from the phone into its
// temporary file and acknowledged with the byte 0x01 once all of the range is
// stored (a range cut short or refused gets no acknowledgement). Only the
// address the phone's latest authenticated LAN request came from is served;
// another is refused before its header. Each connection runs on
// a worker of the LAN server's pool; the file side runs beside it on a worker
// of the data port's own pool, coupled through a small bounded queue, so disk
// and network overlap and a connection holds at most a few frames in memory
// (a short upload range is written by the connection itself; a long one's
// frames are opened on another of those workers while the connection reads
// the next).
//
// Who keeps a place on the port: one rule, a place is kept by proof, never
// by motion. Bytes that move prove nothing (anyone at the phone's address who
// saw a header can send it and read or trickle), so they keep nothing; only
// a fresh frame from the phone does: one that opens under the session key,
// was not sealed by this PC and whose nonce was never seen before (the nonce
// memory the pairing's owner keeps, pairing_session/frame_nonces.hpp). A
// connection is one of these, and each case of the port is one row:
//
//   connection                  | holds                      | gives way to
//   ----------------------------+----------------------------+-------------------------------------
//   not the phone's address     | nothing: refused at once   | -
//   waiting for its header      | an unproven place of its   | a newer connection of its address
//                               | address (header deadline)  | when room is needed, before any that
//                               |                            | sent its header
//   download (a queued id)      | an unproven place, never   | the newest request for its range
//                               | more: the wire proves      | (takes it over at once, from the same
//                               | nothing of a reader        | address or a new one); a newer
//                               |                            | connection of its address for room
//   upload, first frame not yet | an unproven place for the  | a newer connection of its address
//   opened                      | proof deadline (a few      | for room; a newer connection for its
//                               | seconds), then closed      | range once that one proves itself
//   upload, a fresh frame       | a proven place and its     | only a newer connection for its
//   opened                      | range: never to an         | range that has proven itself too
//                               | unproven connection        | (the phone's retry after a blip)
//   unknown id, bad header      | nothing: closed at once    | -
//
// An address holds at most its share of the port's places, and the phone's
// address's share is kept for it alone, so another host can't crowd the
// phone's; within its share, whoever opens the most unproven connections
// loses them first, the least proven and oldest first (a silent one before a
// header). The lines a connection writes before its proof (a made-up id, a
// reset mid-header, a frame refused) are summed up with the listener's, one
// a second per kind; after its proof they are written at once. A frame for
// bytes already received writes nothing, and every byte served counts in
// the transfer's served count, a range fetched again included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "server/raw_connection.hpp"

namespace hl::data_port {

// What the port's tests replace, and nothing else does; the session key, the
// nonces and the files are the real ones. The process-wide slot is read once
// per connection.
struct DataPortDeps {
  // The phone was seen now (phone_presence::phone_seen). Its tests count the
  // stamps (one at the first frame that opens, then one per 32 MiB), which
  // the presence's Unix-seconds value can't show.
  std::function<void()> phone_seen;
  // How long a connection may take to send its header: a test timing, so a
  // silent connection's test waits a fraction of a second. How many may wait
  // for theirs is the listener's business: it admits data-port connections
  // as it admits HTTP ones, and the header marks one a client.
  std::chrono::milliseconds header_wait{10'000};
};

DataPortDeps default_data_port_deps();
DataPortDeps data_port_deps();
void set_data_port_deps(DataPortDeps deps);

// Reads the header and runs its range; an I/O error comes back as its text.
std::expected<void, std::string> handle_data_connection(server::RawConnection& connection);

// The raw listener's handler: handle_data_connection, its error printed as
// "⚠️ TCP conn error: <error>", the connection closed in every case.
void data_connection_task(std::unique_ptr<server::RawConnection> connection);

// Bytes of file content received between two stamps of the phone's
// heartbeat, counting from the first frame that opens.
inline constexpr std::uint64_t kHeartbeatEvery = std::uint64_t{32} << 20;
// Queue lengths: sealed frames waiting for the socket, opened chunks waiting
// for the disk.
inline constexpr std::size_t kServeQueue = 2;
inline constexpr std::size_t kTakeQueue = 8;
// Bytes of an upload written between two starts of their write-back.
inline constexpr std::uint64_t kWritebackEvery = std::uint64_t{32} << 20;
// A range from the phone of at most this many bytes is written by its
// connection's thread, without the file side's worker.
inline constexpr std::uint64_t kWrittenByTheConnection = std::uint64_t{256} << 10;

}  // namespace hl::data_port
