#pragma once

// A connection accepted on the TCP data port or the mirror ingest port, handed
// to the module that speaks its protocol (file transfer, screen mirroring).
// The LAN server binds both ports, prints their lines and accepts; each
// connection runs its handler on a thread of its own with blocking reads and
// writes. Until a module installs its handler, connections are closed at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/bytes.hpp"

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
};

using RawConnectionHandler = std::function<void(std::unique_ptr<RawConnection>)>;

void set_raw_connection_handler(RawPort port, RawConnectionHandler handler);
RawConnectionHandler raw_connection_handler(RawPort port);

}  // namespace hl::server
