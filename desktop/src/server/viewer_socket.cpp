#include "server/viewer_socket.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/global.hpp"
#include "logging/console.hpp"
#include "server/lan_server_detail.hpp"

namespace hl::server {
namespace detail {
namespace {

namespace websocket = beast::websocket;

// Messages queued for one viewer socket before a send waits for the socket.
constexpr std::size_t kViewerQueueLimit = 4;

// A viewer's place among the server's viewers, given back when the viewer goes.
class ViewerPlace {
 public:
  ViewerPlace(std::shared_ptr<AdmissionTable> table, AdmissionTable::Id id) : table_(std::move(table)), id_(id) {}
  ViewerPlace(ViewerPlace&& other) noexcept : table_(std::move(other.table_)), id_(other.id_) {}
  ViewerPlace(const ViewerPlace&) = delete;
  ViewerPlace& operator=(const ViewerPlace&) = delete;
  ViewerPlace& operator=(ViewerPlace&&) = delete;
  ~ViewerPlace() {
    if (table_) table_->release(id_);
  }

 private:
  std::shared_ptr<AdmissionTable> table_;
  AdmissionTable::Id id_;
};

// The upgraded mirror viewer. Every operation on the socket runs on its
// strand; sends from other threads are queued and written one at a time.
class Viewer final : public ViewerSocket, public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(beast::tcp_stream stream, ViewerPlace place) : ws_(std::move(stream)), place_(std::move(place)) {}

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
      // A viewer that does not keep up holds its sender back here, so that
      // what it cannot take piles up in the sender's bounded channel, not in
      // this queue.
      std::unique_lock lock(mutex_);
      closed_cv_.wait(lock, [&] { return queue_.size() < kViewerQueueLimit || !open_; });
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
      self->closed_cv_.notify_all();  // room in the queue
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
  std::condition_variable closed_cv_;  // closed, or room in the queue
  bool open_ = true;
  bool closing_ = false;
  bool writing_ = false;
  std::deque<std::pair<bool, std::string>> queue_;
  ViewerPlace place_;  // held for as long as the socket is
};

// The viewer's thread: the handler, then the close.
std::expected<void, std::string> threads_start(ConnectionThreads& threads, const MirrorViewerHandler& handler, const std::shared_ptr<Viewer>& viewer,
                   const std::weak_ptr<Viewer>& weak) {
  return threads.start(
      [handler, viewer] {
        handler(viewer);
        viewer->close();
      },
      [weak] {
        if (auto v = weak.lock()) v->mark_closed();
      });
}

}  // namespace

asio::awaitable<void> upgrade_viewer(HttpUpgrade upgrade, HttpSessions& sessions, std::string address,
                                     std::string peer) {
  auto& stream = upgrade.stream;
  const auto& request = upgrade.request;
  MirrorViewerHandler handler = mirror_viewer_handler();
  if (!handler) co_return;
  // A place among the viewers before the upgrade: each upgraded viewer holds
  // a socket and a thread until it goes away, so their number is capped here,
  // where a refusal can still be an HTTP answer.
  std::shared_ptr<AdmissionTable> viewers = sessions.viewers;
  const auto place = viewers->admit(address, [] {});
  if (!place) {
    out_line("🔒 mirror viewer refused: remote=" + peer + " (too many viewers)");
    bhttp::response<bhttp::string_body> busy{bhttp::status::service_unavailable, request.version()};
    busy.set(bhttp::field::server, "Harborlume");
    busy.set(bhttp::field::content_type, "text/plain");
    busy.body() = "Service Unavailable";
    busy.keep_alive(false);
    busy.prepare_payload();
    stream.expires_after(kIdleTimeout);
    co_await bhttp::async_write(stream, busy, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  // The viewer presented the viewer token: it is never dropped for a newcomer.
  viewers->prove(*place, Proof::authenticated);
  // Each video frame is one message the window wants now: no waiting for
  // the previous segment's acknowledgement.
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  auto viewer = std::make_shared<Viewer>(std::move(stream), ViewerPlace{viewers, *place});
  if (!co_await viewer->accept(request)) co_return;
  viewer->start_reading();
  std::weak_ptr<Viewer> weak = viewer;
  if (auto started = threads_start(sessions.threads, handler, viewer, weak); !started) {
    err_line("❌ mirror viewer " + peer + " refused: no thread for it: " + started.error());
    viewer->close();
  }
}

}  // namespace detail
}  // namespace hl::server
