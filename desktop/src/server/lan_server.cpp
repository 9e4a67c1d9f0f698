#include "server/lan_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "logging/console.hpp"
#include "logging/unproven.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/process.hpp"
#include "server/backend_waits.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_server_detail.hpp"

// The server itself: binds the HTTP port, accepts and hands each connection to
// an HTTP session (http_sessions.cpp); starts the data-port and mirror-ingest
// listeners (raw_connections.cpp); at stop ends and joins the threads of the
// raw connections and of the mirror viewers (viewer_socket.cpp).

namespace hl::server {
namespace detail {

AdmissionTable::KeptKey phone_address() {
  return [] { return phone_presence::proven_address(); };
}

std::expected<void, std::string> ConnectionThreads::start(std::function<void()> body, std::function<void()> end) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the LAN server is stopping"));
    id = ++next_;
    ends_.emplace(id, std::move(end));
  }
  auto ran = pool_.run([this, id, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      // Out of descriptors or memory while serving: this connection ends,
      // the server serves on.
      err_line(std::string("❌ LAN connection thread stopped: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    ends_.erase(id);
  });
  if (!ran) {
    std::lock_guard lock(mutex_);
    ends_.erase(id);
  }
  return ran;
}

void ConnectionThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, end] : ends_)
      if (end) end();
  }
  pool_.stop();
}

}  // namespace detail

namespace {

using namespace detail;

// A reply lost on its way to the phone waits for the kernel to send it
// again: a tail loss probe two round trips plus the time-out's floor later
// (the floor stands in for a delayed acknowledgement while one segment is
// out), else the time-out, the smoothed round trip plus the larger of its
// variation and the floor. The stock floor, 200 ms, is sized for the
// Internet; a LAN peer is milliseconds away, and on a poor Wi-Fi each lost
// reply then costs its request several round trips. Accepted LAN
// connections get a floor for a LAN peer; the measured variation above it
// still covers a Wi-Fi's delayed acknowledgements and power-save pauses.
constexpr int kLanRtoFloorMicroseconds = 20'000;
// Linux's per-socket floor (TCP_RTO_MIN_US, 6.15 and later; an older kernel
// refuses it and keeps its own).
constexpr int kTcpRtoMinUs = 45;

void set_lan_rto_floor(tcp::socket& socket) {
  const int floor = kLanRtoFloorMicroseconds;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, kTcpRtoMinUs, &floor, sizeof floor);
}

class Server final : public LanServer {
 public:
  explicit Server(const LanServerConfig& config)
      : config_(config), acceptor_(phone_io_), pool_(config.handler_threads + kBackendWaitPlaces),
        threads_of_connections_(config.limits.viewers + 2 * config.limits.raw_connections),
        lines_(std::make_shared<LineTally>([](const std::string& line) { err_line(line); },
                                           config.limits.drop_line_period)),
        sessions_(config.context, pool_, threads_of_connections_, config.limits, lines_) {}
  ~Server() override { stop(); }

  std::expected<void, std::string> start() {
    for (const auto& [port, kind] : {std::pair{config_.data_port, RawPort::data}, {config_.mirror_port, RawPort::mirror}})
      if (port != 0)
        asio::co_spawn(io_,
                       serve_raw_port(io_, config_.bind_address, port, kind, threads_of_connections_, config_.limits,
                                      lines_),
                       asio::detached);
    if (config_.limits.drop_line_period.count() > 0) asio::co_spawn(io_, flush_lines(), asio::detached);
    out_line("🚀 HTTP server starting on port " + std::to_string(config_.http_port) + "...");

    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(config_.bind_address, ec);
    if (!ec) acceptor_.open(tcp::v4(), ec);
    if (!ec) platform::set_close_on_exec(acceptor_.native_handle());
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(address, config_.http_port), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.non_blocking(true, ec);  // the accept loop takes what waits until none does
    if (ec) return std::unexpected("failed to bind to address " + config_.bind_address + ":" +
                                   std::to_string(config_.http_port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    sessions_.port.store(port_);
    // Said once the port is bound, naming the port it got (a port of 0 takes
    // any free one): a failed bind says only why it failed.
    // 0.0.0.0 also says that the data and mirror ports answer on each of the
    // machine's addresses, whatever LAN address the QR code offers.
    out_line("✅ HTTP server running on " + config_.bind_address + ":" + std::to_string(port_) +
             (config_.bind_address == "0.0.0.0" ? " (the LAN ports listen on every interface)" : ""));
    asio::co_spawn(phone_io_, accept_loop(), asio::detached);
    try {
      for (std::size_t i = 0; i < std::max<std::size_t>(1, config_.io_threads); ++i)
        threads_.emplace_back([this] { run_io(io_); });
      threads_.emplace_back([this] { run_io(phone_io_); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("the LAN server could not start its threads: ") + e.what());
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    {
      std::lock_guard lock(stop_mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    stopped_cv_.notify_all();
    threads_of_connections_.stop();
    io_.stop();
    phone_io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    pool_.join();
  }

  void wait() override {
    std::unique_lock lock(stop_mutex_);
    stopped_cv_.wait(lock, [&] { return stopped_; });
  }

 private:
  // What a handler throws (a resource the system refuses, say) is logged and
  // the server runs on.
  void run_io(asio::io_context& io) {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        err_line(std::string("❌ LAN server task failed: ") + e.what());
      }
    }
  }

  // Writes the summed-up lines of a burst that nothing has followed, a
  // little after each period is over.
  asio::awaitable<void> flush_lines() {
    asio::steady_timer timer(io_);
    const auto tick = std::max(config_.limits.drop_line_period / 4, std::chrono::milliseconds(10));
    while (true) {
      timer.expires_after(tick);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      lines_->flush();
      flush_unproven_lines();  // the request refusals of LAN auth and pairing, on the same beat
    }
  }

  // Each wake-up takes every connection that waits, so that the phone's
  // connection never waits in the kernel's queue behind a burst of others.
  // A connection from the address the paired phone last proved is served on
  // this loop's own thread (as its share of the places is kept for it), so
  // that the work other hosts' connections cost the sessions' thread never
  // stands before the phone's requests; every other one goes to that thread.
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec == asio::error::operation_aborted) co_return;
      bool pause = static_cast<bool>(wait_ec);
      bool backlogged = false;
      while (!pause) {
        beast::error_code ec;
        tcp::endpoint peer;
        tcp::socket socket(asio::make_strand(io_));
        acceptor_.accept(socket, peer, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::connection_aborted) continue;  // gone before it was taken
        if (ec) {
          pause = true;
          break;
        }
        platform::set_close_on_exec(socket.native_handle());
        set_lan_rto_floor(socket);
        if (const auto phone = phone_presence::proven_address(); phone && *phone == address_text(peer)) {
          const auto fd = socket.release(ec);
          if (ec) continue;
          socket = tcp::socket(asio::make_strand(phone_io_), peer.protocol(), fd);
          auto executor = socket.get_executor();
          asio::co_spawn(executor, serve_http_session(std::move(socket), sessions_), asio::detached);
          continue;
        }
        auto executor = socket.get_executor();
        starts_waiting_.fetch_add(1);
        asio::co_spawn(
            executor,
            [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
              // Half way down, a paused accept loop goes on.
              if (starts_waiting_.fetch_sub(1) == kStartsWaitingMax / 2 && accept_paused_.load())
                asio::post(phone_io_, [this] { resume_accepts_.cancel(); });
              co_await serve_http_session(std::move(socket), sessions_);
            },
            asio::detached);
        // Sessions accepted but not started yet wait on the sessions' thread
        // behind one another, each taking a place from the one before; past a
        // few, the rest wait in the kernel's queue until that thread catches
        // up, so that a flood costs its own connections, not everyone's.
        if (starts_waiting_.load() >= kStartsWaitingMax) {
          backlogged = true;
          break;
        }
      }
      if (backlogged) {
        accept_paused_.store(true);
        if (starts_waiting_.load() > kStartsWaitingMax / 2) {
          resume_accepts_.expires_after(kBackloggedPause);
          (void)co_await resume_accepts_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        accept_paused_.store(false);
      }
      if (pause) {
        // Out of descriptors or similar: give the system a moment instead of spinning.
        asio::steady_timer timer(phone_io_, kAcceptErrorPause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  LanServerConfig config_;
  asio::io_context io_;        // the sessions, the raw ports, the summed-up lines
  asio::io_context phone_io_;  // the accept loop and the paired phone's sessions
  std::atomic<int> starts_waiting_{0};  // sessions handed to io_ that have not started
  std::atomic<bool> accept_paused_{false};
  asio::steady_timer resume_accepts_{phone_io_};  // the paused accept loop waits on it
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  ConnectionThreads threads_of_connections_;
  std::shared_ptr<LineTally> lines_;
  HttpSessions sessions_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::mutex stop_mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::unique_ptr<LanServer>, std::string> start_lan_server(const LanServerConfig& config) {
  auto server = std::make_unique<Server>(config);
  if (auto ok = server->start(); !ok) {
    server->stop();
    return std::unexpected(ok.error());
  }
  return server;
}

void run_http_server(const RouteContext& context, std::uint16_t data_port, std::uint16_t mirror_port,
                     std::uint16_t server_port, const std::string& bind_address, const LanServerLimits& limits) {
  LanServerConfig config{.context = context,
                         .bind_address = bind_address,
                         .http_port = server_port,
                         .data_port = data_port,
                         .mirror_port = mirror_port,
                         .limits = limits};
  auto server = start_lan_server(config);
  if (!server) {
    err_line("❌ LAN server stopped: " + server.error());
    return;
  }
  (*server)->wait();
}

}  // namespace hl::server
