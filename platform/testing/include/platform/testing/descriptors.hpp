#pragma once

// For tests: the TCP sockets of this process bound to a local port (a
// listener and the connections it accepted), and whether each is
// close-on-exec.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hl::platform::testing {

struct SocketOnPort {
  int fd = -1;
  bool close_on_exec = false;
};

inline std::vector<SocketOnPort> sockets_on_local_port(std::uint16_t port) {
  std::vector<SocketOnPort> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    out.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
  }
  return out;
}

}  // namespace hl::platform::testing
