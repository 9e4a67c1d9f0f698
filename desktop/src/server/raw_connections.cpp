#include "server/raw_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "core/global.hpp"
#include "logging/console.hpp"
#include "platform/process.hpp"
#include "server/lan_server_detail.hpp"
#include "core/deadline_sweep.hpp"

namespace hl::server {
namespace {

using namespace detail;

// The handlers of the data port and the mirror ingest port.
Global<std::array<RawConnectionHandler, 2>> RAW_HANDLERS;

// TCP keepalive: a peer that vanished is noticed after about 40 s of silence
// even where no deadline of ours is running out.
constexpr int kKeepIdleSeconds = 20;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepProbes = 4;

// What a port's accept loop, its sweep and its connections share; it lives
// as long as the longest of them.
struct RawPortState {
  RawPortState(const LanServerLimits& limits, bool data, std::string kind_name_in, std::shared_ptr<LineTally> lines_in)
      : kind_name(std::move(kind_name_in)), proof_deadline(limits.raw_proof_deadline), lines(std::move(lines_in)),
        table({.total = limits.raw_connections, .per_key = limits.raw_per_address}, AdmissionTable::RefusedHook{},
              phone_address()),
        sweep({.header = limits.raw_header_deadline,
               .idle = limits.raw_progress_deadline,
               // The mirror stream may be still for a while without pausing
               // (a screen that does not change); only its silence counts.
               .floor_bytes = data ? limits.raw_progress_floor_bytes : 0,
               .floor_interval = limits.raw_progress_interval}) {}
  const std::string kind_name;
  const std::chrono::milliseconds proof_deadline;
  const std::shared_ptr<LineTally> lines;  // the server's lines about refused, dropped and closed connections
  AdmissionTable table;
  DeadlineSweep sweep;
};

// Why the server closed a connection, set once by whoever closed it.
class ClosedBecause {
 public:
  void set(std::string why) {
    std::lock_guard lock(mutex_);
    if (!why_) why_ = std::move(why);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  mutable std::mutex mutex_;  // guards why_
  std::optional<std::string> why_;
};

std::string error_text(int error) { return beast::error_code(error, boost::system::system_category()).message(); }

// A data-port or mirror-ingest connection with blocking reads and writes. It
// holds its place in the port's table and its entry in the sweep until it is
// destroyed.
class SocketConnection final : public RawConnection {
 public:
  SocketConnection(std::shared_ptr<tcp::socket> socket, std::string peer, std::shared_ptr<RawPortState> port,
                   AdmissionTable::Id id, std::shared_ptr<DeadlineSweep::Stamp> stamp,
                   std::shared_ptr<ClosedBecause> closed)
      : socket_(std::move(socket)), peer_(std::move(peer)), port_(std::move(port)), id_(id), stamp_(std::move(stamp)),
        closed_(std::move(closed)) {}
  ~SocketConnection() override {
    close();
    port_->sweep.forget(id_);
    port_->table.release(id_);
  }

  const std::string& peer() const override { return peer_; }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    beast::error_code ec;
    const std::size_t n = socket_->read_some(asio::buffer(out.data(), out.size()), ec);
    if (n > 0) stamp_->moved(n);
    if (ec == asio::error::eof) return 0;
    if (ec) return std::unexpected(ec.message());
    return n;
  }

  void wake_for(std::size_t bytes) override {
    // A low-water mark whose window would not fit the buffer makes the
    // kernel grow the buffer and clamp the window to the mark, which a
    // lossy Wi-Fi upload pays for in speed: the mark stays at a quarter of
    // the buffer the kernel has sized so far.
    beast::error_code ec;
    asio::socket_base::receive_buffer_size buffer;
    socket_->get_option(buffer, ec);
    if (ec) return;
    const auto quarter = static_cast<std::size_t>(std::max(buffer.value(), 0) / 4);
    const int mark = static_cast<int>(std::clamp<std::size_t>(std::min(bytes, quarter), 1, INT_MAX));
    if (mark == wake_mark_) return;
    socket_->set_option(asio::socket_base::receive_low_watermark(mark), ec);
    if (!ec) wake_mark_ = mark;
  }

  // The whole of `data` is offered to the kernel at each call, which takes
  // what its send buffer has room for, and the connection's progress is
  // stamped with every part taken, so that a slow but steady peer is never
  // taken for a stalled one. Handing a blocking send smaller pieces instead
  // (a quarter MiB each) held a loopback download some 20 % below a sender
  // that hands over whole frames.
  std::expected<void, std::string> write_all(ByteView data) override {
    const int fd = socket_->native_handle();
    bool hung_up = false;
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        stamp_->moved(static_cast<std::size_t>(n));
        data = data.subspan(static_cast<std::size_t>(n));
        hung_up = false;
        continue;
      }
      const int error = n < 0 ? errno : EPIPE;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(error_text(error));
      if (hung_up) return std::unexpected(std::string("the connection was closed"));
      // The send buffer is full: wait until it has room. A close from
      // another thread (shutdown) wakes the wait, and the next send fails.
      pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return std::unexpected(error_text(errno));
      hung_up = (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return {};
  }

  void close() override {
    beast::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
  }

  void stop_reading() override {
    beast::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_receive, ignored);
  }

  void expect_header_within(std::chrono::milliseconds limit) override { stamp_->expect_header_within(limit); }

  void header_received() override {
    stamp_->header_received();
    port_->table.prove(id_, Proof::header);
  }

  void authenticated() override {
    stamp_->proved();
    port_->table.prove(id_, Proof::authenticated);
  }

  bool claim(const std::string& tag) override { return port_->table.tag(id_, tag); }

  void expect_proof() override {
    if (port_->proof_deadline.count() > 0) stamp_->expect_proof_within(port_->proof_deadline);
  }

  void allow_silence(std::chrono::milliseconds limit) override { stamp_->allow_silence(limit); }

  std::optional<std::string> closed_because() const override { return closed_->get(); }

  void note_line(const std::string& kind, std::string line) override { port_->lines->note(kind, std::move(line)); }

 private:
  std::shared_ptr<tcp::socket> socket_;
  std::string peer_;
  std::shared_ptr<RawPortState> port_;
  AdmissionTable::Id id_;
  std::shared_ptr<DeadlineSweep::Stamp> stamp_;
  std::shared_ptr<ClosedBecause> closed_;
  int wake_mark_ = 1;  // SO_RCVLOWAT as set; the system's own is 1
};

// Why a connection lost its place, in the words of its line, and the kind
// its line is summed up under. Only a place that had proven nothing is said to
// have proven nothing; an authenticated place never gives way for room.
struct DropLine {
  std::string kind;
  std::string why;
};

DropLine drop_line(AdmissionTable::DropReason why, Proof held) {
  if (why == AdmissionTable::DropReason::newer)
    return {" taken over", "a newer connection took over its range"};
  if (held == Proof::nothing) return {" dropped", "it had proven nothing and its place was needed"};
  return {" dropped after its header", "it had sent nothing but its header and its place was needed"};
}

void keep_alive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepIdleSeconds), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepIntervalSeconds), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepProbes), ignored);
#endif
}

// Closes the port's connections that broke a deadline, a few times per deadline.
asio::awaitable<void> sweep_deadlines(std::shared_ptr<RawPortState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = state->sweep.period();
  while (true) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    state->sweep.sweep();
  }
}

}  // namespace

void set_raw_connection_handler(RawPort port, RawConnectionHandler handler) {
  RAW_HANDLERS.update([&](auto& handlers) { handlers[port == RawPort::data ? 0 : 1] = std::move(handler); });
}

RawConnectionHandler raw_connection_handler(RawPort port) {
  return RAW_HANDLERS.read([&](const auto& handlers) { return handlers[port == RawPort::data ? 0 : 1]; });
}

namespace {

// The listening socket of a raw port, bound and listening; the error when it
// could not be. Both buffers of the accepted sockets are left to the kernel's
// own sizing: a fixed size turns that off and is cut to net.core.rmem_max or
// wmem_max (some 200 KiB on a stock system), which holds a fast Wi-Fi
// transfer below its link, where the kernel grows the buffers with the
// transfer up to tcp_rmem's and tcp_wmem's largest.
beast::error_code open_listener(tcp::acceptor& acceptor, const std::string& bind_address, std::uint16_t port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(bind_address, ec);
  if (!ec) acceptor.open(tcp::v4(), ec);
  if (!ec) platform::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// One accepted connection: closed at once when the port has no handler or
// every place is held; else given its place, its deadlines and a thread of
// the handler's. A connection that gets no thread is refused; the port
// serves on.
void take_connection(tcp::socket socket, RawPort kind, const std::shared_ptr<RawPortState>& state,
                     ConnectionThreads& threads) {
  const std::string& kind_name = state->kind_name;
  RawConnectionHandler handler = raw_connection_handler(kind);
  beast::error_code ignored;
  if (!handler) {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return;
  }
  const auto remote = socket.remote_endpoint(ignored);
  const std::string peer = endpoint_text(remote);
  // The ingest's replies and its stop command are one short line each, and
  // the data port's acknowledgement one byte: they go out at once.
  socket.set_option(tcp::no_delay(true), ignored);
  keep_alive(socket);
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  auto end = [weak = std::weak_ptr<tcp::socket>(shared)] {
    if (auto sock = weak.lock()) {
      beast::error_code not_connected;
      sock->shutdown(tcp::socket::shutdown_both, not_connected);
    }
  };
  const auto id = state->table.admit(
      address_text(remote),
      AdmissionTable::Drop([end, peer, kind_name, lines = state->lines](AdmissionTable::DropReason why, Proof held) {
        const DropLine line = drop_line(why, held);
        lines->note(kind_name + line.kind, "⚠️ " + kind_name + " connection from " + peer + " dropped: " + line.why);
        end();
      }));
  if (!id) {
    state->lines->note(kind_name + " refused",
                       "⚠️ " + kind_name + " connection from " + peer + " refused: every place is held");
    shared->shutdown(tcp::socket::shutdown_both, ignored);
    shared->close(ignored);
    return;
  }
  auto closed = std::make_shared<ClosedBecause>();
  auto stamp = state->sweep.watch(
      *id, std::function<void(DeadlineSweep::Reason, const std::string&)>(
               [end, peer, kind_name, closed, lines = state->lines](DeadlineSweep::Reason, const std::string& why) {
                 closed->set(why);
                 lines->note(kind_name + " closed: " + why,
                             "⚠️ " + kind_name + " connection from " + peer + " closed: " + why);
                 end();
               }));
  // Owned by the job; destroyed with it when no worker takes the job.
  auto connection = std::make_shared<std::unique_ptr<RawConnection>>(
      std::make_unique<SocketConnection>(shared, peer, state, *id, std::move(stamp), closed));
  auto started = threads.start([handler, connection]() mutable { handler(std::move(*connection)); }, end);
  if (!started) {
    state->lines->note(kind_name + " no thread", "❌ " + kind_name + " connection from " + peer +
                                                     " refused: no thread for it: " + started.error());
    connection->reset();
  }
}

}  // namespace

namespace detail {

asio::awaitable<void> serve_raw_port(asio::io_context& io, std::string bind_address, std::uint16_t port, RawPort kind,
                                     ConnectionThreads& threads, LanServerLimits limits,
                                     std::shared_ptr<LineTally> lines) {
  const bool data = kind == RawPort::data;
  tcp::acceptor acceptor(io);
  if (const beast::error_code ec = open_listener(acceptor, bind_address, port)) {
    err_line(std::string(data ? "❌ TCP data listener failed to bind :" : "❌ Mirror listener failed to bind :") +
             std::to_string(port) + " - " + ec.message());
    co_return;
  }
  if (data) {
    TCP_DATA_PORT.set(port);
    out_line("✅ TCP data listener on " + bind_address + ":" + std::to_string(port));
  } else {
    MIRROR_INGEST_PORT.set(port);
    out_line("✅ Mirror ingest listener on " + bind_address + ":" + std::to_string(port));
  }
  auto state = std::make_shared<RawPortState>(limits, data, data ? "TCP" : "Mirror", std::move(lines));
  asio::co_spawn(io, sweep_deadlines(state), asio::detached);
  while (true) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted) co_return;
    if (aec) {
      err_line(std::string(data ? "⚠️ TCP accept error: " : "⚠️ Mirror accept error: ") + aec.message());
      // Out of descriptors or similar: give the system a moment instead of spinning.
      asio::steady_timer pause(io, kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    platform::set_close_on_exec(socket.native_handle());
    take_connection(std::move(socket), kind, state, threads);
  }
}

}  // namespace detail
}  // namespace hl::server
