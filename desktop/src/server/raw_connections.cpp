#include "server/raw_connection.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "core/global.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "platform/process.hpp"
#include "server/lan_server_detail.hpp"

namespace hl::server {
namespace {

using namespace detail;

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

}  // namespace

void set_raw_connection_handler(RawPort port, RawConnectionHandler handler) {
  RAW_HANDLERS.update([&](auto& handlers) { handlers[port == RawPort::data ? 0 : 1] = std::move(handler); });
}

RawConnectionHandler raw_connection_handler(RawPort port) {
  return RAW_HANDLERS.read([&](const auto& handlers) { return handlers[port == RawPort::data ? 0 : 1]; });
}

namespace detail {

constexpr int kDataPortSocketBuffer = 4 * 1024 * 1024;

asio::awaitable<void> serve_raw_port(asio::io_context& io, std::uint16_t port, RawPort kind, ConnectionThreads& threads) {
  const bool data = kind == RawPort::data;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) platform::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && data) {
    // Large socket buffers for the file frames (2 MiB each); the accepted
    // connections inherit them. A refusal is no reason not to serve.
    beast::error_code ignored;
    acceptor.set_option(asio::socket_base::receive_buffer_size(kDataPortSocketBuffer), ignored);
    acceptor.set_option(asio::socket_base::send_buffer_size(kDataPortSocketBuffer), ignored);
  }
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
    platform::set_close_on_exec(socket.native_handle());
    RawConnectionHandler handler = raw_connection_handler(kind);
    beast::error_code ignored;
    if (!handler || live->load() >= kMaxRawConnections) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      continue;
    }
    const auto remote = socket.remote_endpoint(ignored);
    // The ingest's replies and its stop command are one short line each, and
    // the data port's acknowledgement one byte: they go out at once.
    socket.set_option(tcp::no_delay(true), ignored);
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    std::weak_ptr<tcp::socket> weak = shared;
    ++*live;
    const bool started = threads.start(
        [handler, shared, peer = endpoint_text(remote), live]() mutable {
          handler(std::make_unique<SocketConnection>(std::move(shared), std::move(peer)));
          --*live;
        },
        [weak] {
          if (auto sock = weak.lock()) {
            beast::error_code not_connected;
            sock->shutdown(tcp::socket::shutdown_both, not_connected);
          }
        });
    if (!started) {
      --*live;
      co_return;
    }
  }
}

}  // namespace detail
}  // namespace hl::server
