#pragma once

// The LAN server: HTTP/1.1 on 0.0.0.0 (or on the loopback address chosen as
// the LAN address) at the server port, on an io_context of its own run by a
// few threads, with the TCP data listener (port + 1) and the mirror ingest
// listener (port + 2) as tasks beside it. Route handlers run on
// a blocking pool of the server's own, so a slow backend never stalls the
// network threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/lan_routes.hpp"

namespace hl::server {

// What one server lets connections hold. A connection gives way to a new one
// when room is needed unless it has authenticated (for HTTP: carried a
// request with a LAN token that passed); the one that goes belongs to the
// address holding the most places, the least proven and oldest of its own
// first. The address the paired phone last proved keeps its share of each
// listener's places (per_address, raw_per_address) for itself alone.
struct LanServerLimits {
  std::size_t connections = 256;  // served at once
  // Of those, at most this many from one peer address. The phone opens a
  // handful at once (one per request in flight); an eighth of the table
  // leaves seven eighths to everyone else, so one address, or two, can never
  // fill it.
  std::size_t per_address = 32;
  // From accept to the end of the first request header.
  std::chrono::milliseconds header_deadline{5000};
  // How long a kept-alive connection waits for its next request: long
  // enough for the phone's next request of a burst, short enough that idle
  // connections do not pile up.
  std::chrono::milliseconds keep_alive_idle{15'000};
  // Request bodies held in memory at once, across all connections: four of
  // the largest push the phone sends (64 MiB). Of those, body_bytes_per_address
  // (the largest push and half as much again for the requests beside it) are
  // the phone's, taken only by a request whose header's LAN token passed (or
  // whose connection authenticated already); the rest serve requests that
  // proved nothing yet (the phone's sealed commands and clipboard pushes
  // among them), of which one peer address holds at most
  // body_bytes_per_address, and the address the phone last proved keeps that
  // much for itself: the other hosts together hold one largest push at a
  // time, whatever they send. A body holds its buffer as it grows with the
  // bytes that arrive, so a host that announces large bodies and never sends
  // them holds a read's room each, and one at the phone's own address never
  // holds the phone's share.
  std::size_t body_bytes = std::size_t{256} << 20;
  std::size_t body_bytes_per_address = std::size_t{96} << 20;
  // Mirror viewers served at once after their upgrade (each holds a socket and
  // a worker), and of those at most this many from one peer address. The
  // window opens one or two; a viewer beyond these is refused with 503.
  std::size_t viewers = 16;
  std::size_t viewers_per_address = 8;
  // The data port and the mirror ingest, each: connections served at once
  // (each holds a worker), of those at most this many from one peer address.
  // The phone sends a few ranges at once and streams on one ingest
  // connection; a quarter of the places leaves the rest to it whatever one
  // other address does.
  std::size_t raw_connections = 32;
  std::size_t raw_per_address = 8;
  // From accept to the header (a handler may ask for its own).
  std::chrono::milliseconds raw_header_deadline{10'000};
  // From the header to the proof, for a connection its handler asks to prove
  // itself (a data-port upload's first frame, 2 MiB, opening): a few seconds
  // on the slowest Wi-Fi the phone uploads over; until then its place is
  // unproven and gives way to a newer connection of its address anyway.
  std::chrono::milliseconds raw_proof_deadline{10'000};
  // A data-port or mirror-ingest connection that moves no byte either way
  // for this long is closed.
  std::chrono::milliseconds raw_progress_deadline{60'000};
  // A data-port connection that moves fewer bytes than this in one interval
  // is stalled and closed: about half a kilobyte a second, far below any
  // phone on any Wi-Fi, far above a peer that trickles to keep its place.
  std::uint64_t raw_progress_floor_bytes = 16 * 1024;
  std::chrono::milliseconds raw_progress_interval{30'000};
  // The lines about refused, dropped and closed connections are summed up
  // over this long, one line per kind (0: one line each).
  std::chrono::milliseconds drop_line_period{1000};
};

struct LanServerConfig {
  RouteContext context;
  // The address the HTTP port, the data port and the mirror ingest bind.
  std::string bind_address = "0.0.0.0";
  std::uint16_t http_port = 0;    // 0 picks a free port (tests)
  std::uint16_t data_port = 0;    // 0: no data listener
  std::uint16_t mirror_port = 0;  // 0: no mirror ingest listener
  // One thread waits on every session's socket (handlers have threads of
  // their own). Under churn from other hosts a connection costs that thread
  // a dozen system calls (the reactor's registrations, the read, the reply,
  // the close), far more than its parsing and admission; a second thread
  // measured slower on a busy machine (each completion handed over, each
  // hand-over a wake-up), so the work per connection is kept small instead:
  // one summed-up line a second for its drop, a victim found by address.
  // Beside it one more thread accepts and serves the connections of the
  // address the paired phone last proved, so that its requests never wait
  // behind that work.
  std::size_t io_threads = 1;
  // The route workers. The pool that runs the handlers has
  // kBackendWaitPlaces threads more (server/backend_waits.hpp), for the
  // handlers that wait on the backend: those never hold one of these.
  std::size_t handler_threads = 4;
  LanServerLimits limits{};
};

class LanServer {
 public:
  virtual ~LanServer() = default;
  // The HTTP port bound.
  virtual std::uint16_t port() const = 0;
  // Stops serving and joins the threads; later calls do nothing.
  virtual void stop() = 0;
  // Blocks until stop() (from another thread) or the end of the process.
  virtual void wait() = 0;
};

// Prints the start lines, starts the two listeners, binds the HTTP port and
// serves. A failed bind of the HTTP port stops everything and answers
// "failed to bind to address …".
std::expected<std::unique_ptr<LanServer>, std::string> start_lan_server(const LanServerConfig& config);

// The LAN server thread's body: serves until the process ends; returns only
// when the server port cannot be bound (after printing why). The three
// listeners bind `bind_address` (see listen_address in state/lan.hpp).
void run_http_server(const RouteContext& context, std::uint16_t data_port, std::uint16_t mirror_port,
                     std::uint16_t server_port, const std::string& bind_address, const LanServerLimits& limits = {});

}  // namespace hl::server
