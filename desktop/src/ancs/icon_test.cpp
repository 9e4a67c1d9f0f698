/*
 * Tests the icon lookup in two ways: reply bodies are passed straight to icon_url_from_reply, and
 * whole lookups go over a real socket to a small server on the loopback address. That server
 * answers one connection from its own thread and keeps the request, so a test can check the exact
 * line that was sent.
 */
#include "ancs/icon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace hl::ancs {
namespace {

// The lookup service's stand-in on 127.0.0.1: answers one request with `body`.
class LookupStub {
 public:
  LookupStub(int status, std::string body) {
    reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname reads it back below for
    // base().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Starts after listen, so a client that connects before accept runs is queued instead of
    // refused.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The blank line ends the request's headers, and a GET has no body to wait for.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~LookupStub() {
    // Waits for the thread, which sits in accept until a client connects, so a test that makes a
    // stub must also send it a request.
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Read this after the reply has arrived, since the thread is still appending to request_ before
  // that.
  std::string request_line() const { return request_.substr(0, request_.find("\r\n")); }

 private:
  std::string reply_, request_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(AppIcon, FallsBackToTheSmallerArtwork) {
  LookupStub stub(200, R"({"resultCount":1,"results":[{"artworkUrl100":"https://x/100.png"}]})");
  EXPECT_EQ(lookup_app_icon_at(stub.base(), "com.x"), "https://x/100.png");
}

TEST(AppIcon, RequestLine) {
  std::string line;
  {
    LookupStub stub(404, "not json");
    // The space, the slash and the two UTF-8 bytes must come out as %20, %2F and %C3%A9, so the id
    // cannot alter the path or the query.
    EXPECT_EQ(lookup_app_icon_at(stub.base(), "com.example app/\xC3\xA9"), std::nullopt);
    // The stub has answered, so it has read the request.
    line = stub.request_line();
  }
  EXPECT_EQ(line, "GET /lookup?bundleId=com.example%20app%2F%C3%A9&country=us HTTP/1.1");
}

TEST(AppIcon, ReplyShapes) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"results":[{"artworkUrl512":"https://a/512","artworkUrl100":"https://a/100"}]})", "https://a/512"},
      {R"({"results":[{"artworkUrl100":"https://a/100"}]})", "https://a/100"},
      {R"({"results":[{"artworkUrl512":5,"artworkUrl100":"https://a/100"}]})", std::nullopt},
      {R"({"results":[]})", std::nullopt},
      {R"({"results":{}})", std::nullopt},
      {R"({"resultCount":0})", std::nullopt},
      {R"({"results":[{}]})", std::nullopt},
      {R"({"results":[7]})", std::nullopt},
      {"[]", std::nullopt},
      {"<html>", std::nullopt},
  };
  // The case with 5 as the larger artwork expects none although a usable smaller one follows.
  for (const auto& c : cases) EXPECT_EQ(icon_url_from_reply(c.body), c.expected) << c.body;
}

TEST(AppIcon, NoServiceGivesNull) {
  // Binds to a free port and closes the socket again, which gives an address where nothing listens
  // and the connection fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  EXPECT_EQ(lookup_app_icon_at("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "com.x"), std::nullopt);
}

}  // namespace
}  // namespace hl::ancs
