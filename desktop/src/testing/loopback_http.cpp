/*
 * Sends raw request text to a local server over a fresh socket and collects the raw reply, with
 * two helpers that take the status code and the body out of that text. The end of the reply is the
 * server closing the connection, not a Content-Length, so the request has to lead to a close or
 * the read keeps waiting.
 */
#include "testing/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace hl::test_support {

std::optional<std::string> loopback_http(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  for (std::size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    // A failed send only stops the sending; whatever the server has already answered is still read
    // below.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

int http_status(std::string_view reply) {
  // "HTTP/1.1 200 ...": the code starts after the nine characters of "HTTP/1.1 ".
  if (reply.size() < 12) return -1;
  int code = -1;
  const char* first = reply.data() + 9;
  // All three characters must be digits of the code: "20x" stops after two, so end falls short and
  // the result is -1.
  auto [end, ec] = std::from_chars(first, first + 3, code);
  return ec == std::errc() && end == first + 3 ? code : -1;
}

std::string http_body(std::string_view reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(reply.substr(at + 4));
}

}  // namespace hl::test_support
