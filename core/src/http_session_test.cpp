#include "core/http_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "core/http_upgrade.hpp"

namespace hl {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

HttpAnswer refusal(int status, std::string body, HttpAfter after) {
  return {.status = status, .body = std::move(body), .keep_alive = false, .after = after};
}

// A door that answers each request with its method, target and body. A body
// of known length may grow to `room_limit` bytes (each size asked is kept in
// `asked`), a chunked one to 4; "/late" refuses the keep-alive it was made for.
class EchoRules final : public HttpConnectionRules {
 public:
  std::optional<HttpAnswer> too_large;
  std::size_t room_limit = 16;
  std::vector<std::size_t> asked;
  std::uint16_t port = 0;
  Duration header_deadline = 10s;
  // The connection's close, once it has its place.
  std::promise<std::function<void()>> placed;

  bool admit(std::function<void()> close) override {
    placed.set_value(std::move(close));
    return true;
  }
  HeaderRead header_read(bool) override {
    return {.header_limit = 256, .body_limit = std::nullopt, .deadline = header_deadline};
  }
  std::optional<HttpAnswer> header_too_large() override { return too_large; }
  std::span<const std::string> server_names() override { return names_; }
  std::uint16_t server_port() override { return port; }
  HttpAnswer misdirected(const HttpHead&) override { return refusal(421, "wrong host", HttpAfter::shut_down); }
  HttpBodyPlan body_plan(const HttpHead& head, std::size_t) override {
    HttpBodyPlan plan{.deadline = 10s};
    plan.send_continue = head.field("expect").has_value();
    if (head.content_length && head.has_body()) {
      plan.read = HttpBodyPlan::Read::sized;
      plan.room = [this](std::size_t size) {
        asked.push_back(size);
        return size <= room_limit;
      };
      plan.out_of_room = refusal(503, "busy", HttpAfter::shut_down);
    } else {
      plan.read = HttpBodyPlan::Read::parsed;
      plan.limit = 4;
      plan.over_limit = refusal(413, "too big", HttpAfter::shut_down);
    }
    return plan;
  }
  asio::awaitable<HttpReply> respond(HttpRequest& request) override {
    if (request.head.target == "/up") co_return HttpReply{.upgrade = true};
    std::string text = request.head.method + " " + request.head.target;
    if (!request.body.empty()) text += " " + request.body;
    HttpAnswer answer{.status = 200,
                      .fields = {{"Content-Type", "text/plain"}},
                      .body = std::move(text),
                      .keep_alive = request.head.keep_alive,
                      .close_late = request.head.target == "/late"};
    co_return HttpReply{.answer = std::move(answer)};
  }
  // Says which request it took over, on the stream it was handed, and closes.
  asio::awaitable<void> upgrade(HttpUpgrade upgrade) override {
    const std::string said = "upgraded " + std::string(upgrade.request.target());
    co_await asio::async_write(upgrade.stream, asio::buffer(said), asio::use_awaitable);
    upgrade.stream.close();
  }
  Duration write_deadline() override { return 10s; }

 private:
  std::vector<std::string> names_{"127.0.0.1"};
};

// Serves one connection by `rules`, sends it `input` and returns all that
// comes back until the server closes. `meanwhile` runs once the connection
// has its place.
std::string serve_once(EchoRules& rules, const std::string& input,
                       const std::function<void(const std::function<void()>& close)>& meanwhile = {}) {
  auto placed = rules.placed.get_future();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  rules.port = acceptor.local_endpoint().port();
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) asio::co_spawn(io, serve_http_connection(std::move(socket), rules), asio::detached);
  });
  std::thread server([&] { io.run(); });
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer(input));
  const auto close = placed.get();
  if (meanwhile) meanwhile(close);
  // Read until the server closes; one that goes silent for 20 seconds
  // instead fails the case rather than hanging it.
  std::string out;
  char chunk[4096];
  while (true) {
    pollfd ready{.fd = client.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 20'000) != 1) {
      ADD_FAILURE() << "the server neither answered nor closed";
      break;
    }
    const auto n = ::recv(client.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "the connection was reset";
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  client.close();
  server.join();
  return out;
}

TEST(HttpSession, AnswersOnTheWireAsTheDoorBuiltThem) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two requests on one connection, the second closing it",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /a"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 11\r\n\r\nPOST /b xyz"},
      {"an answer that refuses the keep-alive late says so after the length",
       "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nGET /late"},
      {"HTTP/1.0 is answered in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /a"},
      {"another server's name is refused before its body comes",
       "POST /a HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 10\r\n\r\nwrong host"},
      {"another port of ours is another server", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 10\r\n\r\nwrong host"},
      {"a body its room can't hold is refused, unread past what came",
       "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789",
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbusy"},
      {"a chunked body past its limit is refused",
       "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 7\r\n\r\ntoo big"},
      {"a chunked body within its limit is read whole",
       "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 11\r\n\r\nPOST /a abc"},
      {"a client that waits is told to go on first",
       "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 10\r\n\r\nPOST /a hi"},
      {"a header over its limit closes the connection unanswered when the door says nothing",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    EchoRules rules;
    EXPECT_EQ(serve_once(rules, c.input), c.expected) << c.name;
  }
}

TEST(HttpSession, ASizedBodysRoomGrowsWithWhatHasCome) {
  // A peer that announces 64 MiB and sends ten bytes is asked about a read's
  // room, never the length it announced.
  EchoRules announced;
  EXPECT_EQ(serve_once(announced, "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n0123456789"),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbusy");
  ASSERT_FALSE(announced.asked.empty());
  EXPECT_EQ(announced.asked.back(), kHttpBodyReadChunk);
  // One that has sent an eighth of its body gets the rest of the room in one
  // step: doubling from a read's room up to there, then the whole length.
  const std::size_t length = std::size_t{1} << 20;
  const std::string body(length, 'b');
  EchoRules sending;
  sending.room_limit = length;
  const std::string answer = serve_once(
      sending, "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                   "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST /a " + body));
  ASSERT_FALSE(sending.asked.empty());
  EXPECT_LT(sending.asked.front(), kHttpBodyReadChunk / 2);  // what the header's read took
  EXPECT_EQ(std::vector(sending.asked.begin() + 1, sending.asked.end()),
            (std::vector<std::size_t>{kHttpBodyReadChunk, 2 * kHttpBodyReadChunk, length}));
}

TEST(HttpSession, AnUpgradeTakesTheStreamWithItsRequest) {
  EchoRules rules;
  EXPECT_EQ(serve_once(rules, "GET /up HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "upgraded /up");
}

TEST(HttpSession, APlaceTakenFromAnotherThreadEndsItsConnection) {
  EchoRules rules;
  rules.header_deadline = 1h;  // past the client's patience: only the close ends it in time
  // A connection that has sent half a header, its place given to another.
  EXPECT_EQ(serve_once(rules, "GET /a HTTP/1.1\r\n",
                       [](const std::function<void()>& close) { std::thread(close).join(); }),
            "");
}

TEST(HttpSession, AHeaderOverItsLimitGetsTheDoorsAnswerInHttp11) {
  EchoRules rules;
  rules.too_large = refusal(431, "long", HttpAfter::close);
  EXPECT_EQ(serve_once(rules, "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlong");
}

}  // namespace
}  // namespace hl
