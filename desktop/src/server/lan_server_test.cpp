#include "server/lan_server.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/features.hpp"
#include "http/http.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/testing/unproven_period.hpp"
#include "logging/unproven.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/testing/descriptors.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_server_detail.hpp"
#include "server/raw_connection.hpp"
#include "server/testing/routes.hpp"
#include "server/testing/test_socket.hpp"
#include "server/viewer_socket.hpp"

namespace hl::server {
namespace {

// The program's rows as start-up registers them, only health's and the
// viewer's upgrade with their handlers: the others answer 501 here unless a
// test gives them one.
void register_routes_health_served() {
  RouteTable rows = app::lan_routes();
  for (RouteRow& row : rows)
    if (row.id != Route::health && row.id != Route::mirror_view) row.handler = nullptr;
  register_routes(rows);
}

class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIGNED_OUT.set(false);
    // Every refusal line is written at once, so that a table of cases sees each.
    set_unproven_line_period_for_testing(std::chrono::milliseconds(0));
    register_routes_health_served();
    set_this_pc_uuid("PC-1");
    LanServerConfig config{.context = {"MYPC", 0}, .bind_address = "127.0.0.1", .http_port = 0};
    auto started = start_lan_server(config);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    server->stop();
    set_unproven_line_period_for_testing(kUnprovenLinePeriod);
  }

  http::HttpResponse send(std::string method, std::string path, http::Headers headers = {}, std::string body = "") {
    auto r = http::send({.method = std::move(method),
                         .url = "http://127.0.0.1:" + std::to_string(server->port()) + path,
                         .headers = std::move(headers),
                         .body = std::move(body),
                         .timeout = std::chrono::milliseconds(5000)});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : http::HttpResponse{};
  }

  std::unique_ptr<LanServer> server;
};

TEST_F(LanServerTest, AnswersOverTheSocket) {
  struct Case {
    std::string name, method, path;
    http::Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"health", "GET", "/health", {}, "", 200},
      {"unknown path", "GET", "/nothing", {}, "", 404},
      {"not JSON", "POST", "/command/lock", {{"Content-Type", "application/json"}}, "nope", 400},
      {"wrong content type", "POST", "/command/lock", {{"Content-Type", "text/plain"}}, "nope", 415},
      {"body over the route's limit", "POST", "/pair", {{"Content-Type", "application/json"}},
       std::string(65 * 1024, ' '), 413},
      {"a client waiting for 100-continue", "POST", "/pair",
       {{"Content-Type", "application/json"}, {"Expect", "100-continue"}}, "{}", 501},  // no pairing handler here
      {"headers over their limit", "GET", "/health", {{"x-filler", std::string(20 * 1024, 'a')}}, "", 431},
      {"other origin", "GET", "/health", {{"Origin", "http://evil.example"}}, "", 403},
      {"refused by its check", "POST", "/download_done", {{"Content-Type", "application/json"}}, "{}", 404},
      // Bodies past the short-string size reach the handler whole.
      {"a body of any JSON", "POST", "/pair", {{"Content-Type", "application/json"}}, R"({"a":"xyzxyzxyz"})", 501},
      {"a longer body of any JSON", "POST", "/pair", {{"Content-Type", "application/json"}},
       R"({"transfer_id":"6f1c2a4e-0b7d-4c39-9d8e-2f5a7b1c3d4e"})", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  auto health = send("GET", "/health");
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_NE(health.body.find(R"("service":"Harborlume Desktop")"), std::string::npos);
}

TEST_F(LanServerTest, AcceptedConnectionsGetARetransmissionFloorForALanPeer) {
  // TCP_RTO_MIN_US; a kernel without it keeps its own floor for everyone.
  constexpr int kRtoMinUs = 45;
  int floor = 0;
  socklen_t size = sizeof floor;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io, boost::asio::ip::tcp::v4());
    if (::getsockopt(probe.native_handle(), IPPROTO_TCP, kRtoMinUs, &floor, &size) != 0)
      GTEST_SKIP() << "this kernel has no per-socket retransmission floor";
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket phone(io);
  phone.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  // The server's end of it: the socket of this process whose peer is the phone.
  const auto accepted_floor = [&]() -> std::optional<int> {
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
      if (ntohs(peer.sin_port) != phone.local_endpoint().port() || fd == phone.native_handle()) continue;
      int value = 0;
      socklen_t n = sizeof value;
      if (::getsockopt(fd, IPPROTO_TCP, kRtoMinUs, &value, &n) == 0) return value;
    }
    return std::nullopt;
  };
  std::optional<int> got;
  for (int i = 0; i < 200 && !(got = accepted_floor()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(got) << "the accepted socket was not found";
  // 20 ms, in the kernel's ticks, where the stock floor is 200 ms.
  EXPECT_NEAR(*got, 20'000, 4'000);
}

TEST_F(LanServerTest, PreflightIsAnsweredWithTheAllowLists) {
  auto r = send("OPTIONS", "/clipboard",
                {{"Origin", "http://localhost:1420"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "content-type, x-device-uuid"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:1420");
}

// The address a listener keys its shares by, and compares with the one the
// token check records from the request's peer text, is one text.
TEST(PeerAddressText, IsTheAddressOfThePeerText) {
  struct Case {
    const char* address;
    std::string text;
  };
  const Case cases[] = {
      {"10.0.0.9", "10.0.0.9"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"::ffff:10.0.0.9", "::ffff:10.0.0.9"},
  };
  for (const auto& c : cases) {
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(c.address), 50412);
    EXPECT_EQ(detail::address_text(ep), c.text) << c.address;
    EXPECT_EQ(peer_address(detail::endpoint_text(ep)), detail::address_text(ep)) << c.address;
  }
}

// Whether the phone still waits for an answer is read off its connection
// without taking a byte of it: a next request already sent (kept alive,
// pipelined) is a peer that waits; its side closed (FIN) or the connection
// reset is one that gave up.
TEST(PeerWaiting, APeerHasClosedOnlyWhenItsSideIsShutOrReset) {
  using boost::asio::ip::tcp;
  struct Case {
    std::string name;
    std::function<void(tcp::socket&)> peer;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"connected and quiet", [](tcp::socket&) {}, false},
      {"its next request sent", [](tcp::socket& c) { boost::asio::write(c, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n"))); }, false},
      {"its side shut", [](tcp::socket& c) { c.shutdown(tcp::socket::shutdown_send); }, true},
      {"closed", [](tcp::socket& c) { c.close(); }, true},
      {"reset", [](tcp::socket& c) {
         const linger reset{.l_onoff = 1, .l_linger = 0};
         ::setsockopt(c.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         c.close();
       }, true},
  };
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket client = test_client_from(io, "127.0.0.1", acceptor.local_endpoint().port());
    tcp::socket served = acceptor.accept();
    c.peer(client);
    // What the peer did takes a moment to arrive.
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      closed = detail::peer_has_closed(served.native_handle());
    }
    EXPECT_EQ(closed, c.closed);
    // Nothing was taken from the connection.
    int waiting = -1;
    ::ioctl(served.native_handle(), FIONREAD, &waiting);
    EXPECT_EQ(waiting, c.name == "its next request sent" ? 16 : 0);
  }
}

TEST(LanServerStart, SaysItRunsOnceThePortIsBound) {
  testing::internal::CaptureStdout();
  auto server = start_lan_server({.bind_address = "127.0.0.1", .http_port = 0});
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server) << server.error();
  EXPECT_NE(printed.find("✅ HTTP server running on 127.0.0.1:" + std::to_string((*server)->port()) + "\n"),
            std::string::npos)
      << printed;
  (*server)->stop();
}

TEST_F(LanServerTest, SecondServerOnTheSamePortFailsToBind) {
  LanServerConfig config{.context = {"MYPC", 0}, .bind_address = "127.0.0.1", .http_port = server->port()};
  auto second = start_lan_server(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("failed to bind to address 127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

// The window's page origin (the default until start-up sets the bridge's),
// and the viewer route with the viewer token, as the page opens it.
const std::string kPage = "http://harborlume.localhost";
std::string viewer_target() { return "/mirror/view?token=" + mirror_viewer_token(); }

// A WebSocket client on loopback; the upgrade reply's status when refused.
struct WsClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  boost::beast::http::response<boost::beast::http::string_body> refusal;

  boost::beast::error_code open(std::uint16_t port, std::optional<std::string> origin,
                                const std::string& target = viewer_target(), const char* source = "127.0.0.1") {
    boost::beast::error_code ec;
    ws.next_layer().open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) ws.next_layer().bind({boost::asio::ip::make_address(source), 0}, ec);
    if (!ec) ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws.set_option(boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& r) {
      if (origin) r.set(boost::beast::http::field::origin, *origin);
    }));
    boost::beast::websocket::response_type res;
    ws.handshake(res, "127.0.0.1", target, ec);
    refusal.result(res.result());
    return ec;
  }
};

// A viewer handler that holds each socket until its client closes it.
void hold_viewers() {
  set_mirror_viewer_handler([](std::shared_ptr<ViewerSocket> socket) {
    socket->send_text("hello");
    while (!socket->wait_closed_for_ms(1000)) {
    }
  });
}

TEST_F(LanServerTest, MirrorViewerIsUpgradedForTheWindowOnly) {
  set_mirror_viewer_handler([](std::shared_ptr<ViewerSocket> socket) {
    socket->send_text(R"({"active":false})");
    const std::uint8_t frame[] = {0, 0, 0, 1, 0x65};
    socket->send_binary(frame);
    socket->wait_closed_for_ms(5000);
  });
  {
    WsClient client;
    ASSERT_FALSE(client.open(server->port(), kPage));
    boost::beast::flat_buffer buffer;
    client.ws.read(buffer);
    EXPECT_TRUE(client.ws.got_text());
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"active":false})");
    buffer.clear();
    client.ws.read(buffer);
    EXPECT_FALSE(client.ws.got_text());
    EXPECT_EQ(buffer.size(), 5u);
    client.ws.close(boost::beast::websocket::close_code::normal);
  }
  // Loopback and an Origin header are what any local process can give; the
  // token is what only the page gets.
  const std::string token = mirror_viewer_token();
  ASSERT_EQ(token.size(), 64u);
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::string target;
    int status;  // 0: upgraded
  };
  const Case cases[] = {
      {"no token", kPage, "/mirror/view", 404},
      {"a wrong token", kPage, "/mirror/view?token=" + std::string(64, '0'), 404},
      {"a token cut short", kPage, "/mirror/view?token=" + token.substr(0, 63), 404},
      {"an empty token", kPage, "/mirror/view?token=", 404},
      {"the token among other keys", kPage, "/mirror/view?a=1&token=" + token + "&b=2", 0},
      {"no origin", std::nullopt, viewer_target(), 404},
      {"another origin (CORS refuses it first)", "http://evil.example", viewer_target(), 403},
      {"the custom scheme (CORS refuses it first)", "harborlume://localhost", viewer_target(), 403},
      {"the development origin", "http://localhost:1420", viewer_target(),
       viewer_admits_development_origin() ? 0 : 404},
  };
  for (const Case& c : cases) {
    WsClient client;
    testing::internal::CaptureStdout();
    const auto ec = client.open(server->port(), c.origin, c.target);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.status == 0) {
      EXPECT_FALSE(ec) << c.name;
      if (!ec) client.ws.close(boost::beast::websocket::close_code::normal);
      continue;
    }
    EXPECT_TRUE(ec) << c.name;
    EXPECT_EQ(client.refusal.result_int(), c.status) << c.name;
    if (c.status == 404) {
      EXPECT_NE(printed.find("🔒 mirror viewer refused: remote=127.0.0.1:"), std::string::npos) << c.name;
      EXPECT_EQ(printed.find(token), std::string::npos) << c.name << ": the token is never printed";
    }
  }
  set_mirror_viewer_handler(nullptr);
  {
    WsClient client;
    EXPECT_TRUE(client.open(server->port(), kPage));
    EXPECT_EQ(client.refusal.result_int(), 501);
  }
}

TEST_F(LanServerTest, AViewerClosedByItsHandlerClosesOnce) {
  // The handler closes the socket itself; the server's own close after the
  // handler returns must not start a second close handshake.
  set_mirror_viewer_handler([](std::shared_ptr<ViewerSocket> socket) {
    socket->send_text("bye");
    socket->close();
    socket->close();
  });
  WsClient client;
  ASSERT_FALSE(client.open(server->port(), kPage));
  boost::beast::flat_buffer buffer;
  boost::beast::error_code ec;
  client.ws.read(buffer, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "bye");
  buffer.clear();
  client.ws.read(buffer, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  set_mirror_viewer_handler(nullptr);
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A data port or mirror ingest with small limits: its handler marks the
// connection a client at the byte 'H', authenticated at 'A', the server of
// range "r" at 'T', due to prove itself at 'P', then reads until the end and, at 'W', writes more than any
// socket buffer holds.
class RawLimits : public ::testing::Test {
 protected:
  using tcp = boost::asio::ip::tcp;

  void start(RawPort kind, LanServerLimits limits) {
    kind_ = kind;
    PHONE_PROVEN_ADDRESS.set(std::nullopt);
    set_raw_connection_handler(kind, [this](std::unique_ptr<RawConnection> c) {
      std::uint8_t byte = 0;
      while (true) {
        auto n = c->read_some(std::span(&byte, 1));
        if (!n || *n == 0) break;
        if (byte == 'H') {
          c->header_received();
          std::lock_guard lock(mutex_);
          ++clients_;
          changed_.notify_all();
        }
        if (byte == 'A') c->authenticated();
        if (byte == 'T') c->claim("r");
        if (byte == 'P') c->expect_proof();
        if (byte == 'A' || byte == 'T') {
          std::lock_guard lock(mutex_);
          ++marked_[byte];
          changed_.notify_all();
        }
        if (byte == 'W') {
          const Bytes lots(64u << 20, 0x5a);
          if (!c->write_all(lots)) break;
        }
        if (byte == 'R') {
          std::lock_guard lock(mutex_);
          reader_ = c.get();
          changed_.notify_all();
        }
      }
      bool was_reader = false;
      {
        std::lock_guard lock(mutex_);
        was_reader = c.get() == reader_;
      }
      if (was_reader) {
        (void)c->write_all(as_bytes(std::string("bye")));
        std::lock_guard lock(mutex_);
        reader_ = nullptr;
      }
      c.reset();  // its place is free once it is counted
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    });
    port_ = free_port();
    LanServerConfig config{.bind_address = "127.0.0.1", .limits = limits};
    (kind == RawPort::data ? config.data_port : config.mirror_port) = port_;
    auto started = start_lan_server(config);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto& bound = kind == RawPort::data ? TCP_DATA_PORT : MIRROR_INGEST_PORT;
    for (int i = 0; i < 200 && bound.get() != port_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stops the server and forgets what it counted, for a test that starts another.
  void stop() {
    if (server_) server_->stop();
    server_.reset();
    set_raw_connection_handler(kind_, nullptr);
    TCP_DATA_PORT.set(0);
    MIRROR_INGEST_PORT.set(0);
    std::lock_guard lock(mutex_);
    ended_ = 0;
    clients_ = 0;
    marked_.clear();
  }
  void TearDown() override { stop(); }

  tcp::socket connect_from(const char* source, const char* send = "") {
    tcp::socket s = test_client_from(io_, source, port_);
    if (*send) boost::asio::write(s, boost::asio::buffer(std::string(send)));
    return s;
  }
  // Waits for the server to end the connection; false when it is still open after `wait`.
  static bool closed_by_server(tcp::socket& s, int wait_ms = 10'000) {
    const timeval guard{.tv_sec = wait_ms / 1000, .tv_usec = (wait_ms % 1000) * 1000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return n == 0 || errno == ECONNRESET;
    }
  }
  bool ended(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }
  // Waits until n connections have been marked clients.
  bool clients(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return clients_ >= n; });
  }

  // Waits until the handler has acted on n bytes `mark` ('A' or 'T'), which
  // it reads after the header byte: clients(n) alone does not wait for them.
  bool marked(char mark, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return marked_[mark] >= n; });
  }

  boost::asio::io_context io_;
  RawPort kind_ = RawPort::data;
  std::uint16_t port_ = 0;
  std::unique_ptr<LanServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
  int clients_ = 0;
  std::map<char, int> marked_;  // guarded by mutex_
  RawConnection* reader_ = nullptr;  // guarded by mutex_; alive while set
};

TEST_F(RawLimits, PlacesAreSharedAsOnTheHttpPort) {
  for (RawPort kind : {RawPort::data, RawPort::mirror}) {
    const std::string name = kind == RawPort::data ? "TCP" : "Mirror";
    SCOPED_TRACE(name);
    start(kind, {.raw_connections = 4, .raw_per_address = 3, .drop_line_period = std::chrono::milliseconds(0)});
    ::testing::internal::CaptureStderr();
    // The phone's address holds its share with authenticated clients; one
    // more of its own finds no place it may take and is refused.
    std::vector<tcp::socket> phone;
    for (int i = 0; i < 3; ++i) phone.push_back(connect_from("127.0.0.1", "HA"));
    ASSERT_TRUE(clients(3));
    ASSERT_TRUE(marked('A', 3));
    tcp::socket over_share = connect_from("127.0.0.1", "H");
    EXPECT_TRUE(closed_by_server(over_share));
    // Another address takes the last place; when it wants more, its oldest
    // connection without a header gives way.
    tcp::socket idle = connect_from("127.0.0.2");  // accepted first: the listen queue keeps order
    tcp::socket newer = connect_from("127.0.0.2", "H");
    EXPECT_TRUE(closed_by_server(idle));
    ASSERT_TRUE(ended(1));
    ASSERT_TRUE(clients(4));
    // A header alone does not keep a place: a new connection from anywhere
    // takes it, and then proves itself.
    tcp::socket third = connect_from("127.0.0.3", "HA");
    EXPECT_TRUE(closed_by_server(newer));
    ASSERT_TRUE(clients(5));
    ASSERT_TRUE(marked('A', 4));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("⚠️ " + name + " connection from 127.0.0.1:" +
                           std::to_string(over_share.local_endpoint().port()) + " refused: every place is held\n"),
              std::string::npos)
        << printed;
    // Each drop line says what the connection had shown: "proven nothing"
    // only of one that had not sent its header either.
    for (const auto& [dropped, why] : {std::pair{&idle, "it had proven nothing"},
                                       std::pair{&newer, "it had sent nothing but its header"}})
      EXPECT_NE(printed.find("⚠️ " + name + " connection from 127.0.0.2:" +
                             std::to_string(dropped->local_endpoint().port()) + " dropped: " + why +
                             " and its place was needed\n"),
                std::string::npos)
          << printed;
    // Every place is held by a client now; one that ends frees its place.
    tcp::socket refused = connect_from("127.0.0.3");
    EXPECT_TRUE(closed_by_server(refused));
    phone.front().close();
    ASSERT_TRUE(ended(3));
    tcp::socket next = connect_from("127.0.0.1", "H");
    EXPECT_TRUE(clients(6)) << "served";
    stop();
  }
}

TEST_F(RawLimits, ATricklingConnectionIsClosedBelowTheFloor) {
  start(RawPort::data, {.raw_progress_deadline = std::chrono::milliseconds(10'000),
                        .raw_progress_floor_bytes = 64,
                        .raw_progress_interval = std::chrono::milliseconds(300)});
  ::testing::internal::CaptureStderr();
  tcp::socket trickle = connect_from("127.0.0.2", "H");  // never silent, but a byte per 50 ms
  tcp::socket steady = connect_from("127.0.0.1", "H");   // 40 bytes per 50 ms
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    boost::asio::write(trickle, boost::asio::buffer(std::string(".")), ignored);
    boost::asio::write(steady, boost::asio::buffer(std::string(40, '.')));
  }
  EXPECT_TRUE(closed_by_server(trickle, 2000));
  EXPECT_FALSE(closed_by_server(steady, 100));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("⚠️ TCP connection from 127.0.0.2:" + std::to_string(trickle.local_endpoint().port()) +
                         " closed: fewer than 64 bytes moved in 300 ms\n"),
            std::string::npos)
      << printed;
}

// The newest connection for a range takes it over at once from an older
// one that proved nothing (the phone's retry after a blip, from a new
// address too); one that proved itself keeps it against any that has not.
TEST_F(RawLimits, TheNewestConnectionForARangeTakesItUnlessTheHolderIsProven) {
  start(RawPort::data, {.drop_line_period = std::chrono::milliseconds(0)});
  ::testing::internal::CaptureStderr();
  tcp::socket older = connect_from("127.0.0.2", "HT");
  ASSERT_TRUE(marked('T', 1));
  tcp::socket newer = connect_from("127.0.0.1", "HT");
  EXPECT_TRUE(closed_by_server(older));
  ASSERT_TRUE(marked('T', 2));
  boost::asio::write(newer, boost::asio::buffer(std::string("A")));
  ASSERT_TRUE(marked('A', 1));
  // Proven now: a newer one that has not proven itself takes nothing, and
  // once it does, it takes the range.
  tcp::socket replayed = connect_from("127.0.0.2", "HT");
  ASSERT_TRUE(marked('T', 3));
  boost::asio::write(replayed, boost::asio::buffer(std::string("A")));
  ASSERT_TRUE(marked('A', 2));
  EXPECT_TRUE(closed_by_server(newer));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("⚠️ TCP connection from 127.0.0.2:" + std::to_string(older.local_endpoint().port()) +
                         " dropped: a newer connection took over its range\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("⚠️ TCP connection from 127.0.0.1:" + std::to_string(newer.local_endpoint().port()) +
                         " dropped: a newer connection took over its range\n"),
            std::string::npos)
      << printed;
}

// A connection told to prove itself (an upload, whose first frame must open)
// has the port's proof deadline for it, moving bytes or not; one that proves
// itself in time stays.
TEST_F(RawLimits, AConnectionThatDoesNotProveItselfInTimeIsClosed) {
  start(RawPort::data, {.raw_proof_deadline = std::chrono::milliseconds(1000),
                        .drop_line_period = std::chrono::milliseconds(0)});
  ::testing::internal::CaptureStderr();
  tcp::socket proven = connect_from("127.0.0.1", "HPA");
  ASSERT_TRUE(marked('A', 1));
  tcp::socket unproven = connect_from("127.0.0.1", "HP....");
  EXPECT_TRUE(closed_by_server(unproven));
  ASSERT_TRUE(ended(1));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(ended_, 1) << "the proven one is open";
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("⚠️ TCP connection from 127.0.0.1:" + std::to_string(unproven.local_endpoint().port()) +
                         " closed: no proof within 1 s\n"),
            std::string::npos)
      << printed;
}

TEST_F(RawLimits, ARefusedThreadRefusesThatConnectionAndThePortServesOn) {
  for (RawPort kind : {RawPort::data, RawPort::mirror}) {
    const std::string name = kind == RawPort::data ? "TCP" : "Mirror";
    SCOPED_TRACE(name);
    start(kind, {});
    ::testing::internal::CaptureStderr();
    refuse_thread_starts(0, 1);  // the first connection finds no worker and no thread
    tcp::socket refused = connect_from("127.0.0.1", "H");
    EXPECT_TRUE(closed_by_server(refused));
    refuse_thread_starts(0, 0);
    tcp::socket next = connect_from("127.0.0.1", "H");
    EXPECT_TRUE(clients(1)) << "the port serves the next connection";
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("❌ " + name + " connection from 127.0.0.1:" +
                           std::to_string(refused.local_endpoint().port()) +
                           " refused: no thread for it: the system refused a thread: "),
              std::string::npos)
        << printed;
    stop();
  }
}

TEST_F(RawLimits, AConnectionThatStopsMovingIsClosed) {
  // The deadline is thirty times the mover's period: a loaded machine may
  // hold the mover back for a while, but not for that long.
  start(RawPort::data, {.raw_progress_deadline = std::chrono::milliseconds(1500),
                        .drop_line_period = std::chrono::milliseconds(0)});
  ::testing::internal::CaptureStderr();
  // A byte every 50 ms keeps one connection open, from its accept until
  // the others' ends have been seen, however long the steps take.
  tcp::socket steady = connect_from("127.0.0.1", "H");
  std::atomic<bool> keep_moving{true};
  std::atomic<bool> write_failed{false};
  std::thread mover([&, fd = steady.native_handle()] {
    while (keep_moving.load()) {
      if (::send(fd, ".", 1, MSG_NOSIGNAL) != 1) write_failed.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  tcp::socket silent = connect_from("127.0.0.1", "H");  // a client, then nothing
  tcp::socket not_reading = connect_from("127.0.0.1", "HW");  // the server writes, nobody reads
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_TRUE(ended(2)) << "the blocked write returned";
  const bool steady_closed = closed_by_server(steady, 100);
  keep_moving.store(false);
  mover.join();
  EXPECT_FALSE(steady_closed);
  EXPECT_FALSE(write_failed.load());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("⚠️ TCP connection from 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                         " closed: nothing moved for 1500 ms\n"),
            std::string::npos)
      << printed;
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(ended_, 2);
  }
}

TEST_F(RawLimits, APeerThatReadsOneLongWriteSlowlyButSteadilyStaysOpen) {
  // One write of 64 MiB to a peer that takes 64 KiB every 20 ms: the write
  // lasts far beyond the deadline, but every part the kernel takes counts
  // as progress, so the connection lives on as long as the peer reads.
  start(RawPort::data, {.raw_progress_deadline = std::chrono::milliseconds(1000),
                        .drop_line_period = std::chrono::milliseconds(0)});
  ::testing::internal::CaptureStderr();
  tcp::socket reader = connect_from("127.0.0.1", "HW");
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  bool ended_early = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    got += boost::asio::read(reader, boost::asio::buffer(buf), ec);
    if (ec) {
      ended_early = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ended_early) << "after " << got << " bytes";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(ended_, 0);
  }
  reader.close();
  EXPECT_TRUE(ended(1)) << "the write failed once the peer had gone";
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("nothing moved"), std::string::npos) << printed;
}

TEST_F(RawLimits, StoppingTheReadsWakesABlockedReadAndLetsWritesOut) {
  start(RawPort::mirror, {});
  tcp::socket phone = connect_from("127.0.0.1", "R");
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reader_ != nullptr; }));
    reader_->stop_reading();  // from another thread, as the end of a session does
  }
  std::string got(3, '\0');
  boost::system::error_code ec;
  boost::asio::read(phone, boost::asio::buffer(got), ec);
  EXPECT_EQ(got, "bye");
  EXPECT_TRUE(ended(1));
}

TEST_F(RawLimits, ConnectionsKeepTcpKeepaliveOn) {
  // The kernel's table shows the accepted socket's timer: 2 is keepalive.
  start(RawPort::mirror, {});
  tcp::socket phone = connect_from("127.0.0.1", "H");
  ASSERT_TRUE(clients(1));
  auto timer_of = [&](std::uint16_t local, std::uint16_t remote) -> std::string {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char ends[32];
    std::snprintf(ends, sizeof ends, ":%04X", local);
    std::string local_end = ends;
    std::snprintf(ends, sizeof ends, ":%04X", remote);
    std::string remote_end = ends;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string sl, l, r, st, queues, timer;
      fields >> sl >> l >> r >> st >> queues >> timer;
      if (l.ends_with(local_end) && r.ends_with(remote_end)) return timer.substr(0, 2);
    }
    return "none";
  };
  EXPECT_EQ(timer_of(port_, phone.local_endpoint().port()), "02");
}

TEST(RawListeners, DataPortHandsConnectionsToItsModule) {
  set_raw_connection_handler(RawPort::data, [](std::unique_ptr<RawConnection> c) {
    std::uint8_t buf[16];
    auto n = c->read_some(buf);
    if (!n || *n == 0) return;
    std::string reply = "ok:" + std::string(reinterpret_cast<char*>(buf), *n);
    (void)c->write_all(as_bytes(reply));
    std::uint8_t rest[1];
    (void)c->read_some(rest);  // until the peer or the server ends it
  });
  LanServerConfig config;
  config.bind_address = "127.0.0.1";
  config.data_port = free_port();
  config.mirror_port = free_port();
  testing::internal::CaptureStdout();
  auto server = start_lan_server(config);
  ASSERT_TRUE(server);
  // The listeners bind on the server's own threads.
  for (int i = 0; i < 200 && (TCP_DATA_PORT.get() != config.data_port || MIRROR_INGEST_PORT.get() != config.mirror_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket data(io);
  data.connect({boost::asio::ip::make_address("127.0.0.1"), config.data_port});
  boost::asio::write(data, boost::asio::buffer(std::string("hi")));
  char reply[5] = {};
  boost::asio::read(data, boost::asio::buffer(reply, 5));
  EXPECT_EQ(std::string(reply, 5), "ok:hi");

  // No mirror module yet: the connection is closed at once.
  boost::asio::ip::tcp::socket mirror(io);
  mirror.connect({boost::asio::ip::make_address("127.0.0.1"), config.mirror_port});
  boost::system::error_code ec;
  char one;
  boost::asio::read(mirror, boost::asio::buffer(&one, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // Both bind the server's address. Each says so before it accepts, so both
  // lines are out once each listener has served a connection.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("✅ TCP data listener on 127.0.0.1:" + std::to_string(config.data_port)), std::string::npos);
  EXPECT_NE(printed.find("✅ Mirror ingest listener on 127.0.0.1:" + std::to_string(config.mirror_port)),
            std::string::npos);

  (*server)->stop();  // ends the data connection's handler, which is still reading
  set_raw_connection_handler(RawPort::data, nullptr);
  TCP_DATA_PORT.set(0);
  MIRROR_INGEST_PORT.set(0);
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

TEST_F(LanServerTest, AThrowingHandlerAnswers500) {
  set_route_handler(Route::pair, [](const RouteContext&, const RoutedRequest&,
                                    const std::optional<PairingSession>&) -> std::optional<LanReply> {
    throw std::runtime_error("boom");
  });
  ::testing::internal::CaptureStderr();
  auto r = send("POST", "/pair", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "❌ LAN request failed: POST /pair - boom\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error","success":false})");
  set_route_handler(Route::pair, nullptr);
  EXPECT_EQ(send("GET", "/health").status, 200);  // the server serves on
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

TEST(RawListeners, AFailedHttpBindLeavesNeitherListenerOpen) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
  LanServerConfig config;
  config.http_port = taken.local_endpoint().port();
  config.data_port = free_port();
  config.mirror_port = free_port();
  testing::internal::CaptureStdout();
  auto server = start_lan_server(config);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().rfind("failed to bind to address 0.0.0.0:" + std::to_string(config.http_port), 0), 0u);
  // The port was taken: nothing says the server runs.
  EXPECT_NE(printed.find("🚀 HTTP server starting on port " + std::to_string(config.http_port)), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("running"), std::string::npos) << printed;
  for (std::uint16_t port : {config.data_port, config.mirror_port}) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << port;
  }
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

using boost::asio::ip::tcp;

// A server with small limits, and raw connections to it from any loopback address.
class LanLimitsTest : public ::testing::Test {
 protected:
  void start(LanServerLimits limits) {
    SIGNED_OUT.set(false);
    PHONE_PROVEN_ADDRESS.set(std::nullopt);
    register_routes_health_served();
    set_this_pc_uuid("PC-1");
    auto started = start_lan_server(
        {.context = {"MYPC", 0}, .bind_address = "127.0.0.1", .http_port = 0, .limits = limits});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    if (server) server->stop();
  }

  tcp::socket connect_from(const char* source) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port()));
    const timeval guard{.tv_sec = 10, .tv_usec = 0};  // a hang fails the test instead
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return s;
  }

  // Sends the request text and reads the reply's status line; 0 when the
  // server closed the connection without answering.
  static int exchange(tcp::socket& s, const std::string& request) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(request), ec);
    std::string reply;
    char buf[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
  }

  static bool closed_by_server(tcp::socket& s) {
    char one;
    return ::recv(s.native_handle(), &one, 1, 0) <= 0;
  }

  static constexpr const char* kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  boost::asio::io_context io;
  std::unique_ptr<LanServer> server;
};

TEST_F(LanLimitsTest, ConnectionsWithoutAHeaderGiveWayAndTimeOut) {
  start({.connections = 4, .per_address = 4, .header_deadline = std::chrono::milliseconds(300)});
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_from("127.0.0.2"));
  tcp::socket slow = connect_from("127.0.0.2");
  boost::asio::write(slow, boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost")));
  // Every place is taken by connections without a header: the phone's takes
  // the oldest one's and is answered at once.
  tcp::socket phone = connect_from("127.0.0.1");
  EXPECT_EQ(exchange(phone, kHealth), 200);
  EXPECT_TRUE(closed_by_server(idle[0]));
  // The others are closed once their header deadline has passed.
  EXPECT_TRUE(closed_by_server(slow));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(closed_by_server(idle[i]));
  EXPECT_EQ(exchange(phone, kHealth), 200);  // a served connection keeps its place and its minute
}

// A request that has arrived holds its place against a burst of silent
// connections from its own address that are accepted right behind it.
TEST_F(LanLimitsTest, ARequestWaitingAtAcceptOutranksTheSilentBurstBehindIt) {
  start({.connections = 4, .per_address = 4});
  // The server may accept the phone's connection and start its session
  // between this side's connect and its write: the request then has not
  // arrived, and the connection rightly gives way as a silent one. A round is
  // tried again when that happened; a server that lets the burst push out a
  // request that did arrive loses every try.
  constexpr int kTries = 4;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int answered = 0;
    for (int attempt = 0; attempt < kTries && answered != 200; ++attempt) {
      tcp::socket phone = connect_from("127.0.0.1");
      boost::asio::write(phone, boost::asio::buffer(std::string(kHealth)));
      std::vector<tcp::socket> burst;
      for (int i = 0; i < 16; ++i) burst.push_back(connect_from("127.0.0.1"));
      answered = exchange(phone, "");
    }
    ASSERT_EQ(answered, 200) << "the phone's waiting request lost its place in " << kTries << " tries";
  }
}

TEST_F(LanLimitsTest, TheHeaderDeadlineDoesNotCutTheBodyShort) {
  start({.header_deadline = std::chrono::milliseconds(300)});
  tcp::socket phone = connect_from("127.0.0.1");
  boost::asio::write(phone, boost::asio::buffer(std::string(
                                "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{")));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a slow body, past the header deadline
  EXPECT_EQ(exchange(phone, "}"), 400);  // read whole and answered by the route (no envelope)
}

TEST_F(LanLimitsTest, BodiesAreReadWholeHoweverTheyArrive) {
  start({});
  const auto post = [](const std::string& body) {
    return "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The status codes of the replies on the connection, once `count` of them have come.
  const auto statuses = [](tcp::socket& s, std::size_t count) {
    std::string replies;
    std::vector<int> found;
    char buf[4096];
    while (found.size() < count) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      replies.append(buf, static_cast<std::size_t>(n));
      found.clear();
      for (auto at = replies.find("HTTP/1.1 "); at != std::string::npos; at = replies.find("HTTP/1.1 ", at + 1))
        if (replies.size() >= at + 12) found.push_back(std::stoi(replies.substr(at + 9, 3)));
    }
    return found;
  };
  tcp::socket phone = connect_from("127.0.0.1");
  // A body and the next request in one write: the second request is not
  // taken for part of the body. The route refuses what is no envelope (400).
  boost::asio::write(phone, boost::asio::buffer(post("{}") + kHealth));
  EXPECT_EQ(statuses(phone, 2), (std::vector<int>{400, 200}));
  // A body in pieces, the first with the header, then a body of megabytes.
  const std::string split = post(std::string(1000, ' '));
  boost::asio::write(phone, boost::asio::buffer(split.substr(0, split.size() - 600)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  boost::asio::write(phone, boost::asio::buffer(split.substr(split.size() - 600)));
  EXPECT_EQ(statuses(phone, 1), (std::vector<int>{400}));
  EXPECT_EQ(exchange(phone, post(std::string(3 << 20, ' '))), 400);
  EXPECT_EQ(exchange(phone, kHealth), 200);
}

TEST_F(LanLimitsTest, OneAddressCannotTakeTheOthersShare) {
  start({.connections = 6, .per_address = 3});
  // Three connections from one host that have each made a request hold its share...
  std::vector<tcp::socket> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(connect_from("127.0.0.2"));
    EXPECT_EQ(exchange(served.back(), kHealth), 200);
  }
  // ...a fourth from that host takes the place of its own oldest (none of
  // them has authenticated), never another host's...
  tcp::socket fourth = connect_from("127.0.0.2");
  EXPECT_EQ(exchange(fourth, kHealth), 200);
  EXPECT_TRUE(closed_by_server(served[0]));
  // ...and another host still gets in.
  tcp::socket phone = connect_from("127.0.0.1");
  EXPECT_EQ(exchange(phone, kHealth), 200);
}

TEST_F(LanLimitsTest, KeptAliveConnectionsWithoutAuthenticationGiveWayAndIdleOut) {
  start({.connections = 4, .per_address = 2, .keep_alive_idle = std::chrono::milliseconds(300)});
  // Two hosts fill the table with kept-alive connections that each carried
  // an unauthenticated request.
  std::vector<tcp::socket> held;
  for (const char* host : {"127.0.0.40", "127.0.0.40", "127.0.0.41", "127.0.0.41"}) {
    held.push_back(connect_from(host));
    EXPECT_EQ(exchange(held.back(), kHealth), 200);
  }
  // The phone is served: the oldest of them gives way.
  tcp::socket phone = connect_from("127.0.0.1");
  EXPECT_EQ(exchange(phone, kHealth), 200);
  EXPECT_TRUE(closed_by_server(held[0]));
  // The others are closed once they have waited the idle time for a next request.
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(closed_by_server(held[i]));
  // And a connection that keeps asking is kept.
  tcp::socket busy = connect_from("127.0.0.1");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(exchange(busy, kHealth), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(LanLimitsTest, UnderChurnThePhonesAddressKeepsItsShareAndDropsAreSummedUp) {
  start({.connections = 8, .per_address = 4});
  PHONE_PROVEN_ADDRESS.set("127.0.0.1");
  ::testing::internal::CaptureStderr();
  // The phone's fresh connection, accepted before the others come: it has
  // sent nothing yet, so it is the least proven and the oldest of them all.
  tcp::socket phone = connect_from("127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Two other hosts open 40 connections that each carry a whole request
  // and stay open. They have 8 - 4 places between them: 36 are dropped.
  std::vector<tcp::socket> churn;
  for (int i = 0; i < 40; ++i) {
    churn.push_back(connect_from(i % 2 ? "127.0.0.2" : "127.0.0.3"));
    EXPECT_EQ(exchange(churn.back(), kHealth), 200) << i;
  }
  EXPECT_EQ(exchange(phone, kHealth), 200);
  tcp::socket second = connect_from("127.0.0.1");  // the rest of its share is free
  EXPECT_EQ(exchange(second, kHealth), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the burst's count is written
  const std::string printed = ::testing::internal::GetCapturedStderr();
  PHONE_PROVEN_ADDRESS.set(std::nullopt);
  // Every drop is counted, in far fewer lines than drops.
  std::size_t lines = 0, drops = 0;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    if (line.find("⚠️ LAN connection from 127.0.0.1:") != std::string::npos) ADD_FAILURE() << line;
    if (line.find(" dropped: it had carried no authenticated request and its place was needed") == std::string::npos)
      continue;
    ++lines;
    const auto of = line.find("(the last of ");
    drops += of == std::string::npos ? 1 : std::stoul(line.substr(of + 13));
  }
  EXPECT_EQ(drops, 36u) << printed;
  EXPECT_LE(lines, 4u) << printed;
  EXPECT_EQ(printed.find("refused"), std::string::npos) << printed;
}

TEST_F(LanLimitsTest, BodiesBeyondTheBudgetAreRefusedUnread) {
  start({.body_bytes = 1 << 20});
  const auto post = [](std::size_t length) {
    return "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // One connection holds 1000 KiB of body: its buffer grows with what it
  // sends (all but its last byte), never to what it announces. A second
  // body whose first read's room does not fit beside it is answered 503
  // without being read. The holder's buffer grows as the server reads its
  // bytes, and a second that comes before that has happened holds room of
  // its own (the holder may then be the one refused): such a round shows
  // nothing and is played again.
  const auto answered = [](tcp::socket& s, int wait_ms) {
    pollfd fd{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&fd, 1, wait_ms) == 1;
  };
  bool shown = false;
  std::optional<tcp::socket> holder;
  for (int round = 0; round < 50 && !shown; ++round) {
    holder.emplace(connect_from("127.0.0.2"));
    boost::asio::write(*holder, boost::asio::buffer(post(1000 << 10) + std::string((1000 << 10) - 1, ' ')));
    // The holder's bytes have all reached the server's side first.
    for (int unsent = 1; unsent > 0;) {
      if (::ioctl(holder->native_handle(), SIOCOUTQ, &unsent) != 0) break;
      if (unsent > 0) std::this_thread::yield();
    }
    tcp::socket second = connect_from("127.0.0.3");
    boost::asio::write(second, boost::asio::buffer(post(300 << 10)));
    if (!answered(second, 500)) continue;
    const int status = exchange(second, "");
    shown = status == 503 && !answered(*holder, 0);
    if (shown) {
      EXPECT_TRUE(closed_by_server(second));
    }
  }
  ASSERT_TRUE(shown) << "a body that does not fit was never refused unread";
  // Once the first has gone, the same body is read and reaches the route's
  // own checks (it is no envelope: 400); the holder's room is given back as
  // its connection's end is seen, so the body is tried until then.
  holder->close();
  int third_status = 0;
  for (int i = 0; i < 200 && third_status != 400; ++i) {
    tcp::socket third = connect_from("127.0.0.3");
    third_status = exchange(third, post(300 << 10) + std::string(300 << 10, ' '));
  }
  EXPECT_EQ(third_status, 400);
}

TEST_F(LanLimitsTest, BodiesAnnouncedByAnotherHostRefuseNoneOfThePhonesRequests) {
  start({});
  PHONE_PROVEN_ADDRESS.set("127.0.0.1");
  const auto post = [](std::size_t length) {
    return "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  const std::size_t largest = std::size_t{64} << 20;
  std::vector<tcp::socket> announced;
  for (const char* host : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.1"}) {
    announced.push_back(connect_from(host));
    boost::asio::write(announced.back(), boost::asio::buffer(post(largest) + " "));
  }
  // The phone's requests: a push of the largest size, sent as soon as its
  // connection is open (so no header deadline can pass however slow the
  // machine is), and small bodies beside it on another connection. Each
  // reaches the route (no envelope: 400).
  tcp::socket push = connect_from("127.0.0.1");
  std::thread pusher([&] {
    boost::system::error_code ec;
    boost::asio::write(push, boost::asio::buffer(post(largest) + std::string(largest, ' ')), ec);
  });
  tcp::socket phone = connect_from("127.0.0.1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(phone, post(2) + "{}"), 400) << i;
  pusher.join();
  EXPECT_EQ(exchange(push, ""), 400);
  EXPECT_EQ(exchange(phone, post(2) + "{}"), 400);
  // A third host is served too.
  tcp::socket third = connect_from("127.0.0.3");
  EXPECT_EQ(exchange(third, post(2) + "{}"), 400);
  PHONE_PROVEN_ADDRESS.set(std::nullopt);
}

// A web page that a DNS rebinding pointed at the server sends its own site's
// name as the Host: it is answered nothing. The names the server is reached
// by pass.
TEST_F(LanLimitsTest, OnlyTheServersOwnNamesAreServed) {
  const std::string lan_ip_before = LAN_IP.get();
  const auto advert_before = MDNS_ADVERT.get();
  LAN_IP.set("192.168.77.5");
  MDNS_ADVERT.set(MdnsAdvert{.lan_ip = "192.168.77.5", .port = 0, .device_name = "MYPC"});
  start({});
  const std::string port = std::to_string(server->port());
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"192.168.77.5:" + port, 200},  // the LAN address
      {"MYPC.local:" + port, 200},    // the host name mDNS advertises
      {"mypc.local.:" + port, 200},
      {"127.0.0.1", 200},
      {std::nullopt, 200},  // HTTP/1.0 without a Host
      {"evil.example:" + port, 421},
      {"mypc.local.evil.example:" + port, 421},
      {"192.168.77.6:" + port, 421},
      {"127.0.0.1:" + std::to_string(server->port() + 1), 421},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("no Host"));
    tcp::socket s = connect_from("127.0.0.2");
    const std::string request = c.host ? "GET /health HTTP/1.1\r\nHost: " + *c.host + "\r\n\r\n"
                                       : std::string("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(exchange(s, request), c.status);
    if (c.status == 421) {
      EXPECT_TRUE(closed_by_server(s));
    }
  }
  // The body of a refused request is never read: the refusal comes at its header.
  tcp::socket s = connect_from("127.0.0.2");
  EXPECT_EQ(exchange(s, "POST /clipboard HTTP/1.1\r\nHost: evil.example:" + port +
                            "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n"),
            421);
  // The refusals are summed up as the listeners' are: the first is said at once.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("⚠️ LAN request from 127.0.0.2:"), std::string::npos) << printed;
  EXPECT_NE(printed.find(" refused: its Host header names another server\n"), std::string::npos) << printed;
  LAN_IP.set(lan_ip_before);
  MDNS_ADVERT.set(advert_before);
}

TEST_F(LanLimitsTest, ViewersHaveACapAndAShareEachAddress) {
  // Each upgraded viewer holds a socket and a thread: a flood of them must be
  // refused at the door, not run the process out of descriptors.
  start({.viewers = 3, .viewers_per_address = 2});
  hold_viewers();
  std::vector<std::unique_ptr<WsClient>> held;
  const auto open_from = [&](const char* source) {
    auto client = std::make_unique<WsClient>();
    const auto ec = client->open(server->port(), kPage, viewer_target(), source);
    const int status = ec ? client->refusal.result_int() : 101;
    if (!ec) held.push_back(std::move(client));
    return status;
  };
  EXPECT_EQ(open_from("127.0.0.2"), 101);
  EXPECT_EQ(open_from("127.0.0.2"), 101);
  testing::internal::CaptureStdout();
  EXPECT_EQ(open_from("127.0.0.2"), 503) << "one address's share is full";
  EXPECT_EQ(open_from("127.0.0.3"), 101) << "another address still gets in";
  EXPECT_EQ(open_from("127.0.0.4"), 503) << "the cap is full";
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("🔒 mirror viewer refused: remote=127.0.0.2:"), std::string::npos) << printed;
  EXPECT_NE(printed.find("🔒 mirror viewer refused: remote=127.0.0.4:"), std::string::npos) << printed;
  // A viewer that goes gives its place back.
  held.front()->ws.close(boost::beast::websocket::close_code::normal);
  held.erase(held.begin());
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 101; ++attempt) {
    status = open_from("127.0.0.4");
    if (status != 101) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 101);
  for (auto& c : held) c->ws.close(boost::beast::websocket::close_code::normal);
  set_mirror_viewer_handler(nullptr);
}

TEST(LanListeners, ListenersAndTheirConnectionsAreClosedOnExec) {
  // No program this process starts holds a LAN port or a phone's connection.
  set_raw_connection_handler(RawPort::data, [](std::unique_ptr<RawConnection> c) {
    std::uint8_t buf[1];
    (void)c->read_some(buf);
  });
  LanServerConfig config{.bind_address = "127.0.0.1", .http_port = 0, .data_port = free_port()};
  auto server = start_lan_server(config);
  ASSERT_TRUE(server) << server.error();
  for (int i = 0; i < 200 && TCP_DATA_PORT.get() != config.data_port; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::asio::ip::tcp::socket http_client(io), data_client(io);
  http_client.connect({loopback, (*server)->port()});
  data_client.connect({loopback, config.data_port});
  for (const std::uint16_t port : {(*server)->port(), config.data_port}) {
    std::vector<platform::testing::SocketOnPort> sockets;
    for (int i = 0; i < 200 && (sockets = platform::testing::sockets_on_local_port(port)).size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sockets.size(), 2u) << "the listener and the accepted connection of port " << port;
    for (const auto& s : sockets) EXPECT_TRUE(s.close_on_exec) << "descriptor " << s.fd << " of port " << port;
  }
  (*server)->stop();
  set_raw_connection_handler(RawPort::data, nullptr);
  TCP_DATA_PORT.set(0);
}

}  // namespace
}  // namespace hl::server
