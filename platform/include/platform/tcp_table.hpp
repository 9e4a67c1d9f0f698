#pragma once

// Who holds a TCP socket of this machine, asked of the kernel for that one
// socket (the IP helper's owner table stands for this on Windows), so that a
// loopback client can tell whether the listener it reached is the program it
// expects, and a loopback server whose account a client connected from.
//
// Each question names one socket by its addresses and ports and costs the
// same however many sockets the machine holds: the kernel's socket
// diagnostics look it up in their hash, where reading the whole text table
// grows with every socket of every account.

#include <cstdint>
#include <optional>
#include <string>

namespace hl::platform {

// One end of an IPv4 TCP connection.
struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host byte order (127.0.0.1 is 0x7F000001)
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

// The owner of a socket as the kernel reports it.
struct TcpSocketOwner {
  std::uint32_t uid = 0;  // the account of the socket
  // A process holds the socket: false for a connection still waiting in a
  // listener's queue (nobody has accepted it yet) and for one whose process
  // has closed it. Only a held socket's account says who reads from it.
  bool held = false;
};

// The socket whose own end is `local` and whose other end is `remote`, in a
// connected state (established or closing, not a listener, a half-open
// request or a closed one). None when the kernel has no such socket or cannot
// be asked.
std::optional<TcpSocketOwner> tcp_connection_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);

// The other end of the connected TCP socket `fd`: the socket the peer reads
// from, when the peer is on this machine.
std::optional<TcpSocketOwner> tcp_peer_owner(int fd);

// The listener that a connection to `at` would reach (one bound to that
// address, else one bound to every address); none when nothing listens there.
struct TcpListenerOwner {
  TcpSocketOwner owner;
  Ipv4Endpoint bound;  // address 0 for a listener bound to every address
};
std::optional<TcpListenerOwner> tcp_listener_owner(const Ipv4Endpoint& at);

// 127.0.0.1 at `port`.
Ipv4Endpoint loopback_endpoint(std::uint16_t port);
std::string to_string(const Ipv4Endpoint& endpoint);  // "127.0.0.1:52999"

}  // namespace hl::platform
