#pragma once

// Inside the LAN server, shared by its .cpp files only (it brings in Asio and
// Beast): the HTTP sessions (http_sessions.cpp), the raw connections of the
// data port and the mirror ingest (raw_connections.cpp), the mirror viewer's
// WebSocket (viewer_socket.cpp), and the threads that serve the last two,
// which the server (lan_server.cpp) ends and joins when it stops.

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
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/admission.hpp"
#include "core/http_session.hpp"
#include "core/http_upgrade.hpp"
#include "core/line_tally.hpp"
#include "lib/worker_pool.hpp"
#include "server/admission.hpp"
#include "server/lan_server.hpp"
#include "server/raw_connection.hpp"
#include "server/routes.hpp"

namespace hl::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The most a body's read, or a reply's write, may take.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// After a failed accept (out of descriptors, say): a moment for the system
// instead of a spin.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
// Accepted connections whose sessions wait to start on the sessions' thread,
// at most; past them the accept loop pauses until half of them have started
// (or the pause is over).
constexpr int kStartsWaitingMax = 64;
constexpr auto kBackloggedPause = std::chrono::milliseconds(5);
// The most a connection reads at once while it reads a chunked body, and the
// room a body of known length starts from (it grows as its bytes arrive).
constexpr std::size_t kBodyReadChunk = kHttpBodyReadChunk;

bool is_loopback(const tcp::endpoint& ep);
// The peer as the lines and LanRequest::peer show it: "address:port", an IPv6
// address in brackets.
std::string endpoint_text(const tcp::endpoint& ep);
// The peer's address without its port, as the listeners' shares and
// PHONE_PROVEN_ADDRESS hold it: peer_address() of endpoint_text(), the one
// way the program makes it, so that the address the token check records and
// the one a listener compares with it are the same text.
std::string address_text(const tcp::endpoint& ep);

// The names the LAN server is reached by, for the Host rule
// (core/host_names.hpp): the LAN address, the host name advertised over mDNS,
// 127.0.0.1 and localhost.
std::vector<std::string> lan_server_names();

// The workers serving viewers and raw connections: a pool that grows up to
// one worker per place of those listeners and reuses its workers, so that a
// connection costs no new thread once the pool has grown; stopped and joined
// at the server's stop.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t workers) : pool_("LAN connection pool", workers) {}
  // Runs body on a worker; `end` ends its connection when the server stops.
  // The reason, and nothing run, when the server is stopping, when every
  // worker is busy or when the system refuses a new one: that connection is
  // refused, the listener serves on. What the body throws is logged and ends
  // that connection only.
  std::expected<void, std::string> start(std::function<void()> body, std::function<void()> end);
  // Ends every connection, then joins every worker.
  void stop();

 private:
  std::mutex mutex_;  // guards closed_, next_ and ends_
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> ends_;  // of the bodies running
  WorkerPool pool_;
};

// The key of the LAN listeners' admission tables whose share is kept: the
// address the paired phone last proved.
AdmissionTable::KeptKey phone_address();

// The HTTP side of one server: what its routes know of the PC, the pool its handlers run
// on, the threads of the upgraded viewers, who holds its connections and the
// body bytes they hold.
struct HttpSessions {
  HttpSessions(RouteContext context_in, asio::thread_pool& pool_in, ConnectionThreads& threads_in,
               const LanServerLimits& limits_in, std::shared_ptr<LineTally> lines_in)
      : context(std::move(context_in)), pool(pool_in), threads(threads_in), limits(limits_in),
        lines(std::move(lines_in)),
        connections(std::make_shared<AdmissionTable>(
            AdmissionTable::Limits{limits_in.connections, limits_in.per_address}, AdmissionTable::RefusedHook{},
            phone_address())),
        bodies(std::make_shared<BodyBudget>(
            BodyBudget::Limits{limits_in.body_bytes, limits_in.body_bytes_per_address}, phone_address())),
        viewers(std::make_shared<AdmissionTable>(
            AdmissionTable::Limits{limits_in.viewers, limits_in.viewers_per_address})) {}
  RouteContext context;
  asio::thread_pool& pool;
  ConnectionThreads& threads;
  const LanServerLimits limits;
  // The server's lines about refused and dropped connections.
  std::shared_ptr<LineTally> lines;
  // Shared with the sessions: a session's frame may be destroyed with the
  // io_context, after the server's other members.
  std::shared_ptr<AdmissionTable> connections;
  std::shared_ptr<BodyBudget> bodies;
  // The upgraded viewers, each counted until its socket and thread are gone.
  std::shared_ptr<AdmissionTable> viewers;
  // The HTTP port bound, the port a request's Host may name; set before the
  // first connection is accepted.
  std::atomic<std::uint16_t> port{0};
};

// Whether the peer of the connected socket `fd` has closed its side (FIN) or
// the connection has failed (RST), asked without reading anything and
// without waiting. A request whose peer did so is one nobody waits for.
bool peer_has_closed(int fd);

// One accepted HTTP connection, served until it closes (or is upgraded).
asio::awaitable<void> serve_http_session(tcp::socket socket, HttpSessions& sessions);

// Hands an admitted GET /mirror/view to the mirror viewer on a thread of its
// own, or answers 503 when `address` (the peer without its port) or the server
// already has as many viewers as the limits allow.
asio::awaitable<void> upgrade_viewer(HttpUpgrade upgrade, HttpSessions& sessions, std::string address,
                                     std::string peer);

// The data port or the mirror ingest: bound and accepting; what each
// connection carries is handled by the transfer and mirror modules.
// Each port admits its connections with an AdmissionTable of its own (each
// connection holds a worker, so a peer that opens many cannot exhaust the
// process) and closes those that break a deadline with one sweep.
// Binds `bind_address` (dotted IPv4) at `port`.
asio::awaitable<void> serve_raw_port(asio::io_context& io, std::string bind_address, std::uint16_t port, RawPort kind,
                                     ConnectionThreads& threads, LanServerLimits limits,
                                     std::shared_ptr<LineTally> lines);

}  // namespace hl::server::detail
