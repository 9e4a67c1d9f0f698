#pragma once

// A test's TCP client from a chosen loopback source address (127.0.0.2 and
// the like stand for other hosts of the LAN), with a receive guard so that a
// hang fails the test instead of holding it. Tests only.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace hl::server {

inline boost::asio::ip::tcp::socket test_client_from(boost::asio::io_context& io, const char* source, std::uint16_t port,
                                                     long guard_seconds = 10) {
  using boost::asio::ip::tcp;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const timeval guard{.tv_sec = guard_seconds, .tv_usec = 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return s;
}

}  // namespace hl::server
