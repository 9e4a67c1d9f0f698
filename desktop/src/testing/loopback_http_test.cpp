/*
 * Checks the loopback HTTP helpers: the status and body parsers run on literal replies without a
 * socket, and the client runs against a real listener on 127.0.0.1. In the exchange test a second
 * thread plays the server, since accepting and calling the client must overlap.
 */
#include "testing/loopback_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace hl::test_support {
namespace {

TEST(LoopbackHttp, StatusAndBody) {
  struct Case {
    std::string_view reply;
    int status;
    std::string body;
  };
  // Status and body are judged apart: "abc" gives -1 yet the body "z" is found. Only the first
  // blank line splits, so a later one stays in the body.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "hi"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 413 Payload Too Large\r\n\r\n{\"a\":1}\r\n\r\nx", 413, "{\"a\":1}\r\n\r\nx"},
      {"HTTP/1.1 401", 401, ""},
      {"HTTP/1.1 20", -1, ""},
      {"HTTP/1.1 abc def\r\n\r\nz", -1, "z"},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reply));
    EXPECT_EQ(http_status(c.reply), c.status);
    EXPECT_EQ(http_body(c.reply), c.body);
  }
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(LoopbackHttp, SendsTheRequestAndReadsToClose) {
  // Listens before the thread starts, so an early connect waits in the backlog until accept.
  Listener l;
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  std::string seen;
  std::thread server([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    char buf[256];
    // One recv may return only part of the request, so this counts bytes up to its known size.
    while (seen.size() < request.size()) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view reply = "HTTP/1.1 200 OK\r\n\r\ndone";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  auto reply = loopback_http(l.port, request);
  // Joined before `seen` is read, and before ASSERT_TRUE can return past a still joinable thread.
  server.join();
  EXPECT_EQ(seen, request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\n\r\ndone");
}

TEST(LoopbackHttp, NoneWhenNobodyListens) {
  std::uint16_t port = 0;
  {
    Listener l;  // take a port from the kernel, then give it back
    port = l.port;
  }
  EXPECT_FALSE(loopback_http(port, "GET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace hl::test_support
