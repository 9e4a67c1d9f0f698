#include "server/lan_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/version.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "server/raw_connection.hpp"
#include "server/viewer_socket.hpp"

namespace hl::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Connections served at once; the phone needs a handful, the rest is refused.
constexpr std::size_t kMaxConnections = 256;
// Data-port and mirror-ingest connections served at once, per port; each holds
// a thread of its own, so a peer that opens many cannot exhaust the process.
constexpr std::size_t kMaxRawConnections = 32;

bhttp::response<bhttp::string_body> to_response(LanReply reply, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
  res.set(bhttp::field::server, "Harborlume");
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

LanReply too_large() { return LanReply::text(413, "Payload Too Large"); }

bool is_loopback(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  if (a.is_v6()) return a.to_v6().is_loopback() || (a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127);
  return false;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}



// The handlers of the data port and the mirror ingest port.
Global<std::array<RawConnectionHandler, 2>> RAW_HANDLERS;

// A data-port or mirror-ingest connection with blocking reads and writes.
class SocketConnection final : public RawConnection {
 public:
  SocketConnection(std::shared_ptr<tcp::socket> socket, std::string peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}
  ~SocketConnection() override { close(); }

  const std::string& peer() const override { return peer_; }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    beast::error_code ec;
    const std::size_t n = socket_->read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::eof) return 0;
    if (ec) return std::unexpected(ec.message());
    return n;
  }

  std::expected<void, std::string> write_all(ByteView data) override {
    beast::error_code ec;
    asio::write(*socket_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  void close() override {
    beast::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  std::shared_ptr<tcp::socket> socket_;
  std::string peer_;
};

namespace websocket = beast::websocket;

// The upgraded mirror viewer. Every operation on the socket runs on its
// strand; sends from other threads are queued and written one at a time.
class Viewer final : public ViewerSocket, public std::enable_shared_from_this<Viewer> {
 public:
  explicit Viewer(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  asio::awaitable<bool> accept(const bhttp::request<bhttp::string_body>& request) {
    ws_.next_layer().expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) mark_closed();
    co_return !ec;
  }

  void start_reading() { asio::co_spawn(ws_.get_executor(), read_loop(shared_from_this()), asio::detached); }

  bool send_text(std::string_view text) override { return send(false, std::string(text)); }
  bool send_binary(ByteView data) override { return send(true, to_string(data)); }

  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }

  bool wait_closed_for_ms(int ms) override {
    std::unique_lock lock(mutex_);
    return closed_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !open_; });
  }

  void close() override {
    {
      // Beast allows one close handshake per stream; later calls do nothing.
      std::lock_guard lock(mutex_);
      if (!open_ || closing_) return;
      closing_ = true;
    }
    asio::co_spawn(ws_.get_executor(), close_now(shared_from_this()), asio::detached);
  }

  // The server is stopping: later sends fail at once.
  void mark_closed() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      queue_.clear();
    }
    closed_cv_.notify_all();
  }

 private:
  bool send(bool binary, std::string data) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      queue_.emplace_back(binary, std::move(data));
      start = !std::exchange(writing_, true);
    }
    if (start) asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
    return true;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Viewer> self) {
    beast::flat_buffer buffer;
    while (true) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      buffer.consume(buffer.size());  // the viewer has nothing to say to us
    }
    self->mark_closed();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Viewer> self) {
    while (true) {
      std::pair<bool, std::string> item;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty() || !self->open_) {
          self->writing_ = false;
          co_return;
        }
        item = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      self->ws_.binary(item.first);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(item.second), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        self->mark_closed();
        std::lock_guard lock(self->mutex_);
        self->writing_ = false;
        co_return;
      }
    }
  }

  static asio::awaitable<void> close_now(std::shared_ptr<Viewer> self) {
    auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    self->mark_closed();
  }

  websocket::stream<beast::tcp_stream> ws_;
  mutable std::mutex mutex_;  // guards open_, closing_, writing_ and queue_; never held across socket I/O
  std::condition_variable closed_cv_;
  bool open_ = true;
  bool closing_ = false;
  bool writing_ = false;
  std::deque<std::pair<bool, std::string>> queue_;
};

class Server final : public LanServer {
 public:
  explicit Server(const LanServerConfig& config)
      : config_(config), runner_(lan_route_runner(config.context)), acceptor_(io_), pool_(config.handler_threads) {}
  ~Server() override { stop(); }

  std::expected<void, std::string> start() {
    if (config_.data_port != 0)
      asio::co_spawn(io_, raw_listener(config_.data_port, ListenerKind::data), asio::detached);
    if (config_.mirror_port != 0)
      asio::co_spawn(io_, raw_listener(config_.mirror_port, ListenerKind::mirror), asio::detached);
    out_line("🚀 HTTP server starting on port " + std::to_string(config_.http_port) + "...");
    out_line("✅ HTTP server running on " + config_.bind_address + ":" + std::to_string(config_.http_port));

    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(config_.bind_address, ec);
    if (!ec) acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(address, config_.http_port), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("failed to bind to address " + config_.bind_address + ":" +
                                   std::to_string(config_.http_port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, config_.io_threads); ++i)
      threads_.emplace_back([this] { io_.run(); });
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
    std::vector<Worker> viewer_threads;
    {
      std::lock_guard lock(viewers_mutex_);
      viewers_closed_ = true;
      for (auto& weak : viewers_)
        if (auto v = weak.lock()) v->mark_closed();
      for (auto& weak : raw_sockets_) {
        if (auto sock = weak.lock()) {
          beast::error_code ignored;
          sock->shutdown(tcp::socket::shutdown_both, ignored);
        }
      }
      viewer_threads = std::move(viewer_threads_);
    }
    for (auto& w : viewer_threads)
      if (w.thread.joinable()) w.thread.join();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    pool_.join();
  }

  void wait() override {
    std::unique_lock lock(stop_mutex_);
    stopped_cv_.wait(lock, [&] { return stopped_; });
  }

 private:
  enum class ListenerKind { data, mirror };

  // The data port and the mirror ingest: bound and accepting; what each
  // connection carries is handled by the transfer and mirror modules.
  asio::awaitable<void> raw_listener(std::uint16_t port, ListenerKind kind) {
    const bool data = kind == ListenerKind::data;
    tcp::acceptor acceptor(io_);
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      err_line(std::string(data ? "❌ TCP data listener failed to bind :" : "❌ Mirror listener failed to bind :") +
               std::to_string(port) + " - " + ec.message());
      co_return;
    }
    if (data) {
      TCP_DATA_PORT.set(port);
      out_line("✅ TCP data listener on 0.0.0.0:" + std::to_string(port));
    } else {
      MIRROR_INGEST_PORT.set(port);
      out_line("✅ Mirror ingest listener on 0.0.0.0:" + std::to_string(port));
    }
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    while (true) {
      auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec == asio::error::operation_aborted) co_return;
      if (aec) {
        err_line(std::string(data ? "⚠️ TCP accept error: " : "⚠️ Mirror accept error: ") + aec.message());
        continue;
      }
      RawConnectionHandler handler = raw_connection_handler(kind == ListenerKind::data ? RawPort::data : RawPort::mirror);
      beast::error_code ignored;
      if (!handler || live->load() >= kMaxRawConnections) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        continue;
      }
      const auto remote = socket.remote_endpoint(ignored);
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard lock(viewers_mutex_);
      if (viewers_closed_) co_return;
      std::erase_if(raw_sockets_, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
      raw_sockets_.push_back(shared);
      ++*live;
      start_worker_locked([handler, shared, peer = endpoint_text(remote), live]() mutable {
        handler(std::make_unique<SocketConnection>(std::move(shared), std::move(peer)));
        --*live;
      });
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or similar: give the system a moment instead of spinning.
        asio::steady_timer pause(io_, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (open_sessions_.load() >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);  // over the limit: the phone retries later
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    ++open_sessions_;
    struct Count {
      std::atomic<std::size_t>& n;
      ~Count() { --n; }
    } count{open_sessions_};
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const bool peer_known = !ec;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The parser checks Content-Length against its own default limit (1 MiB)
      // while it reads the header; the route's limit is applied below instead.
      parser.body_limit(boost::none);
      stream.expires_after(kIdleTimeout);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)hn;
      if (hec == bhttp::error::header_limit) {
        auto res = to_response(LanReply::text(431, "Request Header Fields Too Large"), 11, false);
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (hec) co_return;

      const auto& head = parser.get();
      const std::string target(head.target());
      const std::size_t limit = body_limit_for(std::string(head.method_string()), target);
      bool over = parser.content_length() && *parser.content_length() > limit;
      if (!over) {
        // A client that waits for permission to send its body gets it now.
        if (iequals(head[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version()};
          auto [cec, cn] = co_await bhttp::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
          (void)cn;
          if (cec) co_return;
        }
        parser.body_limit(limit);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        if (bec == bhttp::error::body_limit) {
          over = true;
        } else if (bec) {
          co_return;
        }
      }
      const unsigned version = head.version();
      if (over) {
        // The body is not read: answer and close the connection.
        auto res = to_response(too_large(), version, false);
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }

      auto message = parser.release();
      LanRequest request;
      request.method = std::string(message.method_string());
      request.target = target;
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(message.body());
      if (peer_known) {
        request.peer = endpoint_text(peer);
        request.peer_is_loopback = is_loopback(peer);
      }
      const bool keep_alive = message.keep_alive();

      LanReply reply = co_await asio::co_spawn(
          pool_,
          [this, &request]() -> asio::awaitable<LanReply> { co_return answer(request); },
          asio::use_awaitable);
      if (reply.status == 101) {
        co_await upgrade_viewer(std::move(stream), std::move(message));
        co_return;
      }
      auto res = to_response(std::move(reply), version, keep_alive);
      stream.expires_after(kIdleTimeout);
      auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !keep_alive) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // The route table's answer; a handler that throws answers 500 instead of
  // dropping the connection.
  LanReply answer(const LanRequest& request) {
    try {
      return handle_lan_request(request, runner_);
    } catch (const std::exception& e) {
      err_line("❌ LAN request failed: " + request.method + " " + printable(std::string(request.path())) + " - " +
               e.what());
      return LanReply::json(500, R"({"error":"internal error","success":false})");
    }
  }

  // Hands an admitted GET /mirror/view to the mirror viewer on a thread of its own.
  asio::awaitable<void> upgrade_viewer(beast::tcp_stream stream, bhttp::request<bhttp::string_body> request) {
    MirrorViewerHandler handler = mirror_viewer_handler();
    auto viewer = std::make_shared<Viewer>(std::move(stream));
    if (!handler || !co_await viewer->accept(request)) co_return;
    viewer->start_reading();
    std::lock_guard lock(viewers_mutex_);
    if (viewers_closed_) {
      viewer->mark_closed();
      co_return;
    }
    std::erase_if(viewers_, [](const std::weak_ptr<Viewer>& w) { return w.expired(); });
    viewers_.push_back(viewer);
    start_worker_locked([handler, viewer] {
      handler(viewer);
      viewer->close();
    });
  }

  // A thread serving one viewer or raw connection; joined once it has finished
  // (when the next one starts) or at stop.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Call with viewers_mutex_ held.
  void start_worker_locked(std::function<void()> body) {
    std::erase_if(viewer_threads_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([body = std::move(body), done] {
      body();
      done->store(true);
    });
    viewer_threads_.push_back(Worker{std::move(t), std::move(done)});
  }

  LanServerConfig config_;
  RouteRunner runner_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> open_sessions_{0};
  std::mutex stop_mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  // Guards viewers_closed_, viewers_, raw_sockets_ and viewer_threads_ (the
  // threads of the viewers and of the raw connections, joined at stop).
  std::mutex viewers_mutex_;
  bool viewers_closed_ = false;
  std::vector<std::weak_ptr<Viewer>> viewers_;
  std::vector<std::weak_ptr<tcp::socket>> raw_sockets_;
  std::vector<Worker> viewer_threads_;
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

void set_raw_connection_handler(RawPort port, RawConnectionHandler handler) {
  RAW_HANDLERS.update([&](auto& handlers) { handlers[port == RawPort::data ? 0 : 1] = std::move(handler); });
}

RawConnectionHandler raw_connection_handler(RawPort port) {
  return RAW_HANDLERS.read([&](const auto& handlers) { return handlers[port == RawPort::data ? 0 : 1]; });
}

void run_http_server(const RouteContext& context, std::uint16_t data_port, std::uint16_t mirror_port,
                     std::uint16_t server_port) {
  LanServerConfig config{.context = context,
                         .bind_address = "0.0.0.0",
                         .http_port = server_port,
                         .data_port = data_port,
                         .mirror_port = mirror_port};
  auto server = start_lan_server(config);
  if (!server) {
    err_line("❌ LAN server stopped: " + server.error());
    return;
  }
  (*server)->wait();
}

}  // namespace hl::server
