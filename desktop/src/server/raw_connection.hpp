#pragma once

// A connection accepted on the TCP data port or the mirror ingest port, handed
// to the module that speaks its protocol (file transfer, screen mirroring).
// The LAN server binds both ports, prints their lines and accepts; each
// connection runs its handler on a worker of the server's pool with blocking
// reads and writes. Until a module installs its handler, connections are
// closed at once.
//
// The server admits connections as it admits HTTP ones: each port has a cap,
// one peer address a share of it (the share of the address the phone last
// proved is kept for it alone). A place is kept by proof, never by motion:
// when room is needed, a connection that has not authenticated gives way to
// a newer one (of the address that holds the most places, the least proven
// and oldest of them first); one that has authenticated never does. The
// newest connection for a range takes it over from the older ones that have
// not authenticated (see claim()). Every connection is closed when its
// header has not come by its deadline, when it was asked to prove itself and
// has not in time, when no byte has moved either way for the progress
// deadline, and (on the data port) when it moves less than the progress
// floor; it keeps TCP keepalive on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/global.hpp"
#include "logging/console.hpp"

namespace hl {

// The ports the two listeners bound; 0 until each has. The transfer replies
// and the health reply name them.
inline Global<std::uint16_t> TCP_DATA_PORT{0};
inline Global<std::uint16_t> MIRROR_INGEST_PORT{0};

}  // namespace hl

namespace hl::server {

enum class RawPort { data, mirror };

class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // "address:port" of the peer.
  virtual const std::string& peer() const = 0;
  // Waits for at least one byte; 0 at the end of the stream. Errors as text.
  virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) = 0;
  virtual std::expected<void, std::string> write_all(ByteView data) = 0;
  // A blocked read may sleep until `bytes` have arrived instead of waking
  // for each packet (1: for each packet again). A read takes what has come
  // and then sleeps until the whole of `bytes` more has come: ask at most
  // half of what the peer is bound to send next, or the read can wait for
  // bytes that never come. Capped to a share of the receive buffer that
  // leaves the buffer's size, and so the window, as the kernel sizes it.
  virtual void wake_for(std::size_t /*bytes*/) {}
  // Ends the connection; a read blocked on another thread returns.
  virtual void close() = 0;
  // Ends the reading side only: a read blocked on another thread, and every
  // later one, returns the end of the stream, while writes still go out.
  virtual void stop_reading() { close(); }
  // The peer's header must come within `limit` of the accept.
  virtual void expect_header_within(std::chrono::milliseconds /*limit*/) {}
  // The peer has sent a well-formed header (the data port's transfer
  // header, the mirror ingest's authentication line): it gives way to a
  // connection without one before its own place is taken.
  virtual void header_received() {}
  // The peer has proven the session key (a frame that decrypts, an accepted
  // LAN token): its place never goes to a new connection, and its proof
  // deadline is met.
  virtual void authenticated() {}
  // The connection serves `tag` (a data-port range): it takes the range
  // over at once from every older connection for it that has not
  // authenticated, and from every older one once it authenticates itself.
  // False when an older authenticated connection still holds it.
  virtual bool claim(const std::string& /*tag*/) { return true; }
  // The connection must authenticate within the port's proof deadline or be
  // closed (an upload's first frame must open by then).
  virtual void expect_proof() {}
  // The connection may stay silent for at least `limit` before it is closed
  // for want of progress (0: the port's own deadline again).
  virtual void allow_silence(std::chrono::milliseconds /*limit*/) {}
  // Why the server closed the connection ("no header within 10 s"), once it has.
  virtual std::optional<std::string> closed_because() const { return std::nullopt; }
  // A line about this connection (why its handler refused it, say), summed up
  // with the others of its `kind` as the listener's own lines are: one a
  // period, the latest with their number. Without a listener behind it (a
  // test's connection) the line is written at once.
  virtual void note_line(const std::string& /*kind*/, std::string line) { err_line(line); }
};

using RawConnectionHandler = std::function<void(std::unique_ptr<RawConnection>)>;

void set_raw_connection_handler(RawPort port, RawConnectionHandler handler);
RawConnectionHandler raw_connection_handler(RawPort port);

}  // namespace hl::server
