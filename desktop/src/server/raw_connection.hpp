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
// proved is kept for it alone), and a connection gives way to a newer one
// when room is needed unless its range's bytes move or it has authenticated:
// one of the address that holds the most places, a copy (a range another
// connection holds, or work already done) first, then the least proven and
// oldest of them. Every connection is closed when its header has not come by
// its deadline, when no byte has moved either way for the progress deadline,
// and (on the data port) when it moves less than the progress floor; it keeps
// TCP keepalive on.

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
#include "logging/console.hpp"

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
  // LAN token): its place never goes to a new connection.
  virtual void authenticated() {}
  // The connection serves `tag` (a data-port range). An older connection for
  // the same tag keeps it until this one has authenticated (which ends the
  // older one); this one is then a copy, whose place gives way before any
  // that is not. True when this connection then holds the range alone; with
  // `moving` its range's bytes move from then on, and its place no longer
  // gives way to a newer connection that moved nothing.
  virtual bool claim(const std::string& /*tag*/, bool /*moving*/ = false) { return true; }
  // The connection came for work already done (a range all received or all
  // sent): its place gives way before any that came for work of its own.
  virtual void redundant() {}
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
