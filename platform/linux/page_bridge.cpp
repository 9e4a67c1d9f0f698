#include "platform/page_bridge.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/admission.hpp"
#include "core/encoding.hpp"
#include "core/http_session.hpp"
#include "core/http_upgrade.hpp"
#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "page_call.hpp"

namespace hl::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBody = 8u * 1024u * 1024u;
constexpr std::size_t kMaxQueuedMessages = 4096;
// Connections served at once. A page needs a handful; any local process can
// connect, token or not, and each connection holds a descriptor of the whole
// program, which the LAN server needs too.
constexpr std::size_t kMaxConnections = 16;
// A connection must present the token within this time of its accept; until it
// has, it may also be dropped to make room for a new one.
constexpr auto kUnauthorizedDeadline = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// After a failed accept (out of descriptors, mostly) the loop waits this long
// instead of retrying at once.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
constexpr std::string_view kCookieName = "hl-bridge";

using Request = bhttp::request<bhttp::string_body>;

// The value of one key of a query string ("a=1&token=x"), not decoded: the
// token is hexadecimal, so it never needs percent-encoding.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string answer_text(const json& id, const CommandReply& reply) {
  std::string out = "{\"id\":" + id.dump() + ",\"ok\":";
  if (reply.ok) {
    out += "true,\"result\":";
    out += reply.body.empty() ? std::string("null") : reply.body;
  } else {
    out += "false,\"error\":";
    out += json(reply.body).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += '}';
  return out;
}


class Core;

// One page connected over the WebSocket. Lives in its reader coroutine; every
// member is touched on the bridge's one thread only.
class Page : public std::enable_shared_from_this<Page> {
 public:
  explicit Page(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // Must run on the bridge's thread.
  void queue(std::string text) {
    if (closed_) return;
    if (outbox_.size() >= kMaxQueuedMessages) {
      // A page that stops reading would make us hold every event for ever.
      close();
      return;
    }
    outbox_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    outbox_.clear();
    beast::error_code ec;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().socket().close(ec);
  }

 private:
  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      self->outbox_.pop_front();
      if (ec) {
        self->close();
        return;
      }
      if (self->outbox_.empty())
        self->writing_ = false;
      else
        self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CommandReply)>;

// The server proper. Owned by the bridge object and by answers still out, so
// that the io_context outlives every answer that may post into it; nothing
// that runs inside the io_context holds a reference to it.
class Core {
 public:
  Core(PageBridgeOptions options, std::string token)
      : options_(std::move(options)), token_(std::move(token)), acceptor_(io_) {}

  std::expected<void, std::string> bind(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) set_close_on_exec(acceptor_.native_handle());
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("The page bridge could not listen on 127.0.0.1: " + ec.message() + ".");
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  void run(const std::shared_ptr<Core>& /*self*/) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    {
      std::unique_lock lock(state_mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    io_.stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

  ~Core() { stop(); }

  // Runs fn on the bridge's thread unless the bridge has stopped.
  template <class Fn>
  void post(Fn&& fn) {
    std::shared_lock lock(state_mutex_);
    if (stopped_) return;
    asio::post(io_, std::forward<Fn>(fn));
  }

  void emit(std::string_view event, std::string_view payload_json) {
    std::string text = "{\"event\":" + json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace) +
                       ",\"payload\":" + (payload_json.empty() ? std::string("null") : std::string(payload_json)) + "}";
    post([this, text = std::move(text)] {
      for (auto& weak : pages_)
        if (auto page = weak.lock()) page->queue(text);
    });
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::size_t page_count() const { return page_count_.load(); }

  // Hands a parsed call to the command sink; `deliver` receives the answer on
  // whatever thread produced it.
  static void dispatch(const std::shared_ptr<Core>& core, CommandCall call,
                       std::function<void(CommandReply)> deliver) {
    std::string name = call.name;
    // The answer may come once only; a second one is a bug in a body and is dropped.
    auto once = std::make_shared<std::once_flag>();
    call.answer = [deliver, once](CommandReply reply) {
      std::call_once(*once, [&] { deliver(std::move(reply)); });
    };
    bool handled = false;
    if (core->options_.commands) handled = core->options_.commands(std::move(call));
    if (!handled) {
      std::call_once(*once, [&] { deliver(CommandReply{false, command_not_found_text(name)}); });
    }
  }

  std::weak_ptr<Core> self_;

 private:
  bool authorized(const HttpHead& head, bool allow_cookie) const {
    if (auto q = query_value(head.target, "token"); q && tokens_equal(*q, token_)) return true;
    if (auto v = head.field("x-hl-bridge-token"); v && tokens_equal(*v, token_)) return true;
    if (auto v = head.field("authorization")) {
      if (v->size() > 7 && (v->substr(0, 7) == "Bearer " || v->substr(0, 7) == "bearer ") &&
          tokens_equal(v->substr(7), token_))
        return true;
    }
    if (allow_cookie) {
      if (auto v = head.field("cookie")) {
        auto c = cookie_value(*v, kCookieName);
        if (c && tokens_equal(*c, token_)) return true;
      }
    }
    return false;
  }

  static HttpAnswer text_response(const HttpHead& head, int status, std::string body,
                                  std::string_view type = "text/plain; charset=utf-8") {
    return {.status = status,
            .fields = {{"Content-Type", std::string(type)}, {"Cache-Control", "no-store"}},
            .body = std::move(body),
            .keep_alive = head.keep_alive};
  }

  static HttpAnswer no_content(const HttpHead& head) { return {.status = 204, .keep_alive = head.keep_alive}; }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        asio::steady_timer pause(io_, kAcceptErrorPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      set_close_on_exec(socket.native_handle());
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  class Connection;

  asio::awaitable<void> serve(tcp::socket socket);

  // The answer to an authorized request that is not a WebSocket upgrade.
  asio::awaitable<HttpAnswer> answer(const HttpRequest& req, bool page_route) {
    const HttpHead& head = req.head;
    const std::string_view path = head.path();
    const bool post = head.method == "POST";
    if (path == "/invoke") {
      if (!post) co_return text_response(head, 405, "Use POST for /invoke.\n");
      co_return co_await invoke_over_http(req);
    }
    if (path == "/deep-link")
      co_return post ? deliver_links(req) : text_response(head, 405, "Use POST for /deep-link.\n");
    if (path == "/drag-drop")
      co_return post ? deliver_drop(req) : text_response(head, 405, "Use POST for /drag-drop.\n");
    if (page_route) co_return serve_asset(head);
    co_return text_response(head, 404, "Not found.\n");
  }

  HttpAnswer serve_asset(const HttpHead& head) {
    std::optional<PageAsset> asset;
    if (options_.assets) asset = options_.assets(head.path(), head.field("accept-encoding").value_or(""));
    if (!asset) return text_response(head, 404, "Not found.\n");
    HttpAnswer res{.status = 200, .keep_alive = head.keep_alive};
    res.fields.emplace_back("Content-Type", asset->content_type);
    if (asset->content_encoding) res.fields.emplace_back("Content-Encoding", *asset->content_encoding);
    for (const auto& [name, value] : asset->headers) res.fields.emplace_back(name, value);
    res.fields.emplace_back("Cache-Control", "no-store");
    res.fields.emplace_back("X-Content-Type-Options", "nosniff");
    // The page's own later requests (scripts, styles) carry no query: the
    // token presented in the address is kept in a cookie for them. Commands
    // never accept the cookie, so another site cannot drive them through it.
    if (auto q = query_value(head.target, "token"); q && tokens_equal(*q, token_))
      res.fields.emplace_back("Set-Cookie", std::string(kCookieName) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    if (head.method != "HEAD") res.body = std::move(asset->body);
    return res;
  }

  // The program's URL-scheme links, as the system would hand them over.
  HttpAnswer deliver_links(const HttpRequest& req) {
    auto urls = parse_deep_links(req.body);
    if (!urls) return text_response(req.head, 400, "Send {\"urls\": [\"harborlume://...\"]}.\n");
    emit("deep-link://new-url", *urls);
    return no_content(req.head);
  }

  // Files dragged onto the window, as the system would hand them over.
  HttpAnswer deliver_drop(const HttpRequest& req) {
    auto payload = parse_drag_drop(req.body);
    if (!payload) return text_response(req.head, 400, "Send {\"type\": \"drop\", \"paths\": [\"/absolute/path\"]}.\n");
    emit("tauri://drag-drop", *payload);
    return no_content(req.head);
  }

  asio::awaitable<HttpAnswer> invoke_over_http(const HttpRequest& req) {
    const HttpHead& head = req.head;
    ParsedCall parsed = parse_call(req.body);
    if (parsed.error) co_return text_response(head, 200, answer_text(parsed.id, {false, *parsed.error}), "application/json");
    auto channel = std::make_shared<ReplyChannel>(io_.get_executor(), 1);
    auto core = self_.lock();
    if (!core) co_return text_response(head, 503, "The page bridge is stopping.\n");
    dispatch(core, std::move(parsed.call), [core, channel](CommandReply reply) {
      std::shared_lock lock(core->state_mutex_);
      if (!core->stopped_) channel->try_send(boost::system::error_code{}, std::move(reply));
    });
    core.reset();
    auto [ec, reply] = co_await channel->async_receive(kAwait);
    if (ec) co_return text_response(head, 503, "The page bridge is stopping.\n");
    co_return text_response(head, 200, answer_text(parsed.id, reply), "application/json");
  }

  asio::awaitable<void> run_page(beast::tcp_stream stream, Request req) {
    auto page = std::make_shared<Page>(std::move(stream));
    auto& ws = page->ws();
    ws.read_message_max(kMaxBody);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [aec] = co_await ws.async_accept(req, kAwait);
    if (aec) co_return;
    pages_.push_back(page);
    page_count_.fetch_add(1);
    std::weak_ptr<Page> weak = page;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kAwait);
      (void)n;
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      ParsedCall parsed = parse_call(text);
      if (parsed.error) {
        page->queue(answer_text(parsed.id, {false, *parsed.error}));
        continue;
      }
      auto core = self_.lock();
      if (!core) break;
      json id = parsed.id;
      dispatch(core, std::move(parsed.call), [core, weak, id](CommandReply reply) {
        std::string text_out = answer_text(id, reply);
        core->post([weak, text_out = std::move(text_out)]() mutable {
          if (auto p = weak.lock()) p->queue(std::move(text_out));
        });
      });
    }
    page->close();
    std::erase_if(pages_, [&](const std::weak_ptr<Page>& w) { return w.expired() || w.lock() == page; });
    page_count_.fetch_sub(1);
  }

  PageBridgeOptions options_;
  std::string token_;
  // Declared before io_: the serve() frames that io_ destroys release their
  // places in it.
  AdmissionTable connections_{{.total = kMaxConnections, .per_key = kMaxConnections}};
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::shared_mutex state_mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Page>> pages_;  // bridge thread only
  std::atomic<std::size_t> page_count_{0};
};

// The bridge's rules for one of its connections. Every caller is local, so
// they share one key: when every place is taken, the oldest that has not
// presented the token gives way, else the one that has waited the longest
// for its next request; one in the middle of a request, or a page's
// WebSocket, is never dropped for a newcomer.
class Core::Connection final : public HttpConnectionRules {
 public:
  explicit Connection(Core& core) : core_(core), places_(core.connections_) {}
  ~Connection() override {
    if (place_) places_.release(*place_);
  }

  // The drop runs on the bridge's one thread, while the session lives. None:
  // every place is held by an authorized page.
  bool closes_in_place() const override { return true; }
  bool admit(std::function<void()> close) override {
    place_ = places_.admit("local", std::move(close));
    return place_.has_value();
  }

  HeaderRead header_read(bool) override {
    return {.header_limit = std::nullopt,
            .body_limit = kMaxBody,
            .deadline = authorized_once_ ? kIdleTimeout : kUnauthorizedDeadline};
  }
  void header_arrived() override { places_.idle(*place_, false); }

  // The bridge is reached as 127.0.0.1 or localhost at its port only.
  std::span<const std::string> server_names() override {
    static const std::string names[] = {"127.0.0.1", "localhost"};
    return names;
  }
  std::uint16_t server_port() override { return core_.port_; }
  HttpAnswer misdirected(const HttpHead& head) override {
    HttpAnswer res = text_response(head, 421, "Not a name of the page bridge.\n");
    res.close_late = true;
    res.after = HttpAfter::close;
    return res;
  }

  // What a request's header asks for and whether its token allows it. The
  // token is checked at the header: a caller without it is answered before
  // a byte of its body is read, and nothing is reserved for it. The first
  // header with the token proves the connection.
  HttpBodyPlan body_plan(const HttpHead& head, std::size_t) override {
    places_.prove(*place_, Proof::header);
    if (!authorized_once_ && core_.authorized(head, true)) {
      authorized_once_ = true;
      places_.prove(*place_, Proof::authenticated);
    }
    upgrade_ = head.websocket_upgrade;
    page_route_ = head.method == "GET" || head.method == "HEAD";
    allowed_ = upgrade_ ? head.path() == "/bridge" && core_.authorized(head, false) : core_.authorized(head, page_route_);
    body_unread_ = head.has_body() && !allowed_;
    if (!allowed_ || !head.has_body()) return {};
    return {.deadline = kIdleTimeout, .read = HttpBodyPlan::Read::parsed, .limit = kMaxBody};
  }

  asio::awaitable<HttpReply> respond(HttpRequest& request) override {
    if (upgrade_ && allowed_) co_return HttpReply{.upgrade = true};
    if (allowed_) {
      HttpAnswer answer = co_await core_.answer(request, page_route_);
      co_return HttpReply{.answer = std::move(answer)};
    }
    HttpAnswer res = text_response(request.head, 401, "Missing or wrong page bridge token.\n");
    // An unread body would be taken for the next request.
    res.close_late = upgrade_ || body_unread_;
    co_return HttpReply{.answer = std::move(res)};
  }

  asio::awaitable<void> upgrade(HttpUpgrade upgrade) override {
    co_await core_.run_page(std::move(upgrade.stream), std::move(upgrade.request));
  }

  Duration write_deadline() override { return kIdleTimeout; }

  // Waiting for its next request, the connection owes nothing: it may give
  // way to a new one, so that kept-alive connections never lock out a page
  // call.
  void waiting_next() override {
    if (authorized_once_) places_.idle(*place_, true);
  }

 private:
  Core& core_;
  AdmissionTable& places_;  // outlives the io_context that destroys this
  std::optional<AdmissionTable::Id> place_;
  bool authorized_once_ = false;
  // Of the request being served.
  bool upgrade_ = false;     // a WebSocket upgrade
  bool page_route_ = false;  // GET or HEAD
  bool allowed_ = false;     // the token allows it
  bool body_unread_ = false;
};

asio::awaitable<void> Core::serve(tcp::socket socket) {
  Connection connection(*this);
  co_await serve_http_connection(std::move(socket), connection);
}

class Bridge final : public PageBridge {
 public:
  Bridge(std::shared_ptr<Core> core, std::filesystem::path info_file)
      : core_(std::move(core)), info_file_(std::move(info_file)) {}
  ~Bridge() override { stop(); }

  void emit(std::string_view event, std::string_view payload_json) override { core_->emit(event, payload_json); }
  std::uint16_t port() const override { return core_->port(); }
  const std::string& token() const override { return core_->token(); }
  std::string page_address() const override {
    return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token();
  }
  const std::filesystem::path& info_file() const override { return info_file_; }
  std::size_t page_count() const override { return core_->page_count(); }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
    core_->stop();
    // Only our own file: a newer start may have replaced it.
    if (auto bytes = read_file(info_file_)) {
      std::string text(bytes->begin(), bytes->end());
      if (text.find(core_->token()) != std::string::npos) {
        std::error_code ec;
        std::filesystem::remove(info_file_, ec);
      }
    }
  }

 private:
  std::shared_ptr<Core> core_;
  std::filesystem::path info_file_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

}  // namespace

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::filesystem::path default_page_bridge_file() { return harborlume_data_dir() / "page-bridge.json"; }

std::expected<std::shared_ptr<PageBridge>, std::string> PageBridge::start(PageBridgeOptions options) {
  std::array<std::uint8_t, 32> raw{};
  if (!fill_random(raw)) return std::unexpected(std::string("The page bridge could not draw its token: rng dead."));
  std::string token = hex_lower(raw);

  std::filesystem::path info = options.info_file.empty() ? default_page_bridge_file() : options.info_file;
  std::uint16_t port = options.port;
  auto core = std::make_shared<Core>(std::move(options), token);
  core->self_ = core;
  if (auto bound = core->bind(port); !bound) return std::unexpected(bound.error());

  json doc = json::object();
  doc["port"] = core->port();
  doc["token"] = token;
  doc["url"] = "http://127.0.0.1:" + std::to_string(core->port()) + "/?token=" + token;
  doc["ws"] = "ws://127.0.0.1:" + std::to_string(core->port()) + "/bridge";
  doc["pid"] = static_cast<long long>(::getpid());
  if (info.has_parent_path()) {
    if (auto made = make_private_dirs(info.parent_path()); !made)
      return std::unexpected("The page bridge could not create " + info.parent_path().string() + ": " + made.error());
  }
  AtomicWriteOptions write_options;
  write_options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  if (auto written = write_file_atomic(info, doc.dump(2) + "\n", write_options); !written)
    return std::unexpected("The page bridge could not write " + info.string() + ": " + written.error());

  core->run(core);
  return std::make_shared<Bridge>(std::move(core), std::move(info));
}

}  // namespace hl::platform
