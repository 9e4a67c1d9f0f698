/*
 * Checks the blocking client against real loopback sockets, with nothing mocked. A OneShotServer
 * thread takes one connection, records the request and sends a canned reply, while the test thread
 * calls send() and then compares both sides. Every server must get its one connection, since its
 * destructor waits for the serving thread. The percent-encoding and status-text tests are plain
 * tables and open no socket.
 */
#include "http/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hl::http {
namespace {

using namespace std::chrono_literals;

// A one-connection HTTP peer on 127.0.0.1: reads one request, keeps it, and
// answers with `reply` (or, when reply is empty, keeps the connection open
// without answering until the client gives up).
class OneShotServer {
 public:
  // The socket is bound and listening before the thread starts, so url() is valid once the
  // constructor returns and a client that connects before accept() simply waits in the backlog.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins first, because serve() still uses fd_. The join returns only after a client has
  // connected and been served, so a test that never connects would hang here.
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Read it after send() has returned an answer: serve() stops appending to request_ before it
  // replies.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The total size of the request, unknown (npos) until the blank line has arrived. With the
    // blank line at offset 100 and a Content-Length of 7 it becomes 100 + 4 + 7 = 111. One recv
    // may bring only part of the request, hence the loop.
    std::size_t need = std::string::npos;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        auto cl = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line end. The match is
        // case-sensitive, and one found past the headers is ignored because it belongs to the
        // body.
        if (cl != std::string::npos && cl < end) length = std::stoul(request_.substr(cl + 16));
        need = end + 4 + length;
      }
      if (need != std::string::npos && request_.size() >= need) break;
    }
    if (!reply_.empty()) {
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    } else {
      // recv returns 0 once the client closes its end, which lets the thread finish and the
      // destructor's join return.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }  // until the client hangs up
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Started in the constructor's body, not its initialiser list, so request_, declared after it,
  // already exists when serve() runs.
  std::thread thread_;
  std::string request_;
};

TEST(Http, SendsMethodHeadersBodyAndReadsAnswer) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
    bool ok;
  };
  // The 204 row has neither a body nor a Content-Length, and the 500 row shows that an error
  // status still arrives as a response with its body.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Thing: yes\r\n\r\n{}", 200, "{}", true},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", 500, "oops", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    OneShotServer server(c.reply);
    auto r = send({.method = "POST",
                   .url = server.url("/rest/v1/rpc/x"),
                   .headers = {{"apikey", "k"}, {"Content-Type", "application/json"}},
                   .body = R"({"p":1})",
                   .timeout = 5s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->ok(), c.ok);
    const std::string& req = server.request();
    EXPECT_TRUE(req.starts_with("POST /rest/v1/rpc/x HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("apikey: k\r\n"), std::string::npos);
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
    // The body must follow the blank line unchanged and end the request, so chunked framing would
    // fail here.
    EXPECT_TRUE(req.ends_with("\r\n\r\n{\"p\":1}"));
    // Only the 200 reply carries X-Thing; the odd spelling checks that the lookup ignores case.
    if (c.status == 200) {
      EXPECT_EQ(r->header("x-THING"), "yes");
    }
  }
}

// The peer declares and sends 10 bytes against a limit of 4, so the call must give an error and
// not a response cut to "0123".
TEST(Http, OversizedAnswerIsRefused) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  auto r = send({.url = server.url(), .timeout = 5s, .max_body = 4});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than 4 bytes"), std::string::npos) << r.error();
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
  for (bool follow : {false, true}) {
    // The target is made first because its port goes into the Location header of the other server.
    // When the redirect is not followed, nothing has connected to it, and without the extra
    // request below its destructor would never return.
    OneShotServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    OneShotServer first("HTTP/1.1 302 Found\r\nLocation: " + target.url("/there") + "\r\nContent-Length: 0\r\n\r\n");
    auto r = send({.url = first.url(), .timeout = 5s, .follow_redirects = follow});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, follow ? 200 : 302);
    if (!follow) (void)send({.url = target.url(), .timeout = 5s});  // lets the unused peer finish
  }
}

// After the time-out the client drops the connection, which ends the server's waiting loop; the
// test therefore also depends on send() closing its socket on failure.
TEST(Http, PeerThatNeverAnswersTimesOut) {
  OneShotServer server("");
  auto r = send({.url = server.url(), .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(Http, TransportAndRequestErrors) {
  // A port nobody listens on: take one from the kernel and close it again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // No row needs a peer. Each must come back as an error whose text ends in a full stop, whether
  // the connection or the request itself is at fault.
  struct Case {
    const char* name;
    HttpRequest req;
  };
  const Case cases[] = {
      {"refused", {.url = closed, .timeout = 2s}},
      {"header injection", {.url = closed, .headers = {{"apikey", "k\r\nX-Evil: 1"}}}},
      {"bad method", {.method = "PO ST", .url = closed}},
      {"other scheme", {.url = "file:///etc/passwd", .timeout = 2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(".")) << r.error();
  }
}

TEST(Http, PercentEncodeAndStatusText) {
  struct Enc {
    std::string in, out;
  };
  // Encoding works on bytes, not characters: "é" is the two UTF-8 bytes C3 A9 and so becomes two
  // escapes.
  const Enc enc[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"x=1&y=2", "x%3D1%26y%3D2"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& e : enc) EXPECT_EQ(percent_encode(e.in), e.out);
}

TEST(StatusText, EveryCodeCarriesItsStandardReasonPhrase) {
  // 299 and 499 lie in known classes but have no phrase of their own; 0 and -1 are no HTTP codes
  // at all, yet the number is still printed, sign included.
  const std::pair<int, const char*> rows[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {206, "206 Partial Content"},
      {303, "303 See Other"},
      {307, "307 Temporary Redirect"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {406, "406 Not Acceptable"},
      {410, "410 Gone"},
      {416, "416 Range Not Satisfiable"},
      {423, "423 Locked"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(status_text(code), text) << code;
}

}  // namespace
}  // namespace hl::http
