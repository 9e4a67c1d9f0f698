#include "platform/tcp_table.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "fd.hpp"

namespace hl::platform {

namespace {

// A reply that does not come within this long is no answer (the kernel
// answers at once; this only bounds a stuck call).
constexpr timeval kReplyWait{.tv_sec = 1, .tv_usec = 0};

struct Diagnosis {
  Ipv4Endpoint source, destination;  // the socket's own end and its other end
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

// An address of the kernel's answer as IPv4: an IPv4 socket's own, or an
// IPv6 socket's when it is IPv4-mapped (::ffff:a.b.c.d, how a dual-stack
// socket sees IPv4 traffic) or unspecified (::, a listener on every address
// of both families). None for any other IPv6 address, which IPv4 never reaches.
std::optional<std::uint32_t> ipv4_address_of(std::uint8_t family, const std::uint32_t (&address)[4]) {
  if (family == AF_INET) return ntohl(address[0]);
  if (family != AF_INET6 || address[0] != 0 || address[1] != 0) return std::nullopt;
  if (address[2] == htonl(0xFFFF)) return ntohl(address[3]);
  if (address[2] == 0 && address[3] == 0) return 0;
  return std::nullopt;
}

// Asks the kernel for the one IPv4 TCP socket whose own end is `local` and
// whose other end is `remote`. With no such connection the kernel answers
// with the listener a packet from `remote` to `local` would reach, if any.
std::optional<Diagnosis> diagnose(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyWait, sizeof kReplyWait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  request.body.id.idiag_src[0] = htonl(local.address);
  request.body.id.idiag_dst[0] = htonl(remote.address);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof request)) break;
    if (sent < 0 && errno == EINTR) continue;
    return std::nullopt;
  }

  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  auto remaining = static_cast<unsigned int>(got);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(message, remaining);
       message = NLMSG_NEXT(message, remaining)) {
    if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
    // An error message: most often "no such socket".
    if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    inet_diag_msg found{};
    std::memcpy(&found, NLMSG_DATA(message), sizeof found);
    // An IPv6 socket answers too when it takes IPv4 (a dual-stack listener
    // on [::] and the connections it accepted): it holds the port as much as
    // an IPv4 one.
    const auto source = ipv4_address_of(found.idiag_family, found.id.idiag_src);
    const auto destination = ipv4_address_of(found.idiag_family, found.id.idiag_dst);
    if (!source || !destination) return std::nullopt;
    return Diagnosis{{*source, ntohs(found.id.idiag_sport)}, {*destination, ntohs(found.id.idiag_dport)},
                     found.idiag_state, found.idiag_uid, found.idiag_inode};
  }
  return std::nullopt;
}

// A connection that carries, or carried, data both ways; not a listener, a
// half-open request (the kernel reports no account of its own for one) or a
// connection in its closed wait.
bool connected_state(std::uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING: return true;
    default: return false;
  }
}

std::optional<Ipv4Endpoint> endpoint_of(const sockaddr_in& address) {
  if (address.sin_family != AF_INET) return std::nullopt;
  return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace

std::optional<TcpSocketOwner> tcp_connection_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  auto found = diagnose(local, remote);
  // The very socket asked for, not the listener the kernel falls back to.
  if (!found || found->source != local || found->destination != remote || !connected_state(found->state))
    return std::nullopt;
  return TcpSocketOwner{.uid = found->uid, .held = found->inode != 0};
}

std::optional<TcpSocketOwner> tcp_peer_owner(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return std::nullopt;
  auto local = endpoint_of(mine), remote = endpoint_of(theirs);
  if (!local || !remote) return std::nullopt;
  // The peer's socket has the two ends the other way round.
  return tcp_connection_owner(*remote, *local);
}

std::optional<TcpListenerOwner> tcp_listener_owner(const Ipv4Endpoint& at) {
  auto found = diagnose(at, Ipv4Endpoint{});
  if (!found || found->state != TCP_LISTEN) return std::nullopt;
  const Ipv4Endpoint bound = found->source;
  if (bound.port != at.port || (bound.address != at.address && bound.address != 0)) return std::nullopt;
  return TcpListenerOwner{.owner = {.uid = found->uid, .held = found->inode != 0}, .bound = bound};
}

Ipv4Endpoint loopback_endpoint(std::uint16_t port) { return {INADDR_LOOPBACK, port}; }

std::string to_string(const Ipv4Endpoint& endpoint) {
  const std::uint32_t a = endpoint.address;
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
         std::to_string(a & 0xFF) + ":" + std::to_string(endpoint.port);
}

}  // namespace hl::platform
