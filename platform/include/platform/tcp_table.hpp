#pragma once

// The IPv4 TCP listeners of this machine with the processes that own them (the
// IP helper's owner table), so that a client can tell whether a port is served
// by the process it expects.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hl::platform {

struct TcpListener {
  std::string local_address;  // dotted IPv4
  std::uint16_t local_port = 0;
  // The owning process; 0 when it cannot be told (another account's process).
  std::uint32_t owning_pid = 0;
};

// Every IPv4 listening socket; none when the table cannot be read.
std::optional<std::vector<TcpListener>> ipv4_tcp_listeners();

}  // namespace hl::platform
