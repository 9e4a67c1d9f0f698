/*
 * Opens real loopback sockets and checks what the kernel's socket table says about their owners.
 * The first tests use sockets of this process: a listener, a port with nothing on it, and a
 * connection before and after it is accepted. The last one, run only as root, repeats the lookups
 * against processes of another account. Ports are picked by the kernel and read back, and states
 * that another party reaches in its own time are polled for.
 */
#include "platform/tcp_table.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/testing/accounts.hpp"

namespace hl::platform {
namespace {
using testing::ipv4_address;
using testing::kOtherAccount;
using testing::ProcessAs;

constexpr std::uint32_t kLoopback2 = 0x7F000002;  // 127.0.0.2

// A test that closes the descriptor early sets fd to -1, or the destructor would close that number
// again, which by then may belong to another socket.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener of this process on address at a free port.
std::uint16_t listen_on(const Fd& s, std::uint32_t address, std::uint16_t port = 0) {
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4_address(address, port);
  // Returns 0 on failure, which cannot be mistaken for a result because a bound TCP socket has a
  // nonzero port.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 4) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Succeeds without anyone calling accept, since the kernel completes the handshake for a
// listener's queue. The caller owns the descriptor; -1 means no connection.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = ipv4_address(INADDR_LOOPBACK, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpTable, ListenerOwnerIsTheListenerAConnectionWouldReach) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t port = listen_on(listener, INADDR_LOOPBACK);
  ASSERT_NE(port, 0);
  auto found = tcp_listener_owner(loopback_endpoint(port));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->owner.uid, ::geteuid());
  EXPECT_TRUE(found->owner.held);
  EXPECT_EQ(found->bound, loopback_endpoint(port));
  EXPECT_EQ(to_string(found->bound), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(tcp_listener_owner({kLoopback2, port})) << "nothing listens on 127.0.0.2";

  Fd everywhere{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t any_port = listen_on(everywhere, INADDR_ANY);
  ASSERT_NE(any_port, 0);
  auto wildcard = tcp_listener_owner(loopback_endpoint(any_port));
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(wildcard->bound.address, 0u);
}

TEST(TcpTable, NothingListening) {
  Fd probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t port = listen_on(probe, INADDR_LOOPBACK);
  ::close(probe.fd);
  probe.fd = -1;
  EXPECT_FALSE(tcp_listener_owner(loopback_endpoint(port)));
  EXPECT_FALSE(tcp_connection_owner(loopback_endpoint(port), loopback_endpoint(1)));
  // With no valid descriptor getsockname fails, so the kernel's table is not asked at all.
  EXPECT_FALSE(tcp_peer_owner(-1));
}

TEST(TcpTable, APeerIsHeldOnceItsServerHasAcceptedIt) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t port = listen_on(listener, INADDR_LOOPBACK);
  ASSERT_NE(port, 0);
  Fd client{connect_to(port)};
  ASSERT_GE(client.fd, 0);
  // Waiting in the listener's queue: the kernel knows the connection, no
  // process holds the server's end yet.
  std::optional<TcpSocketOwner> waiting;
  // connect can return before the server's end has handled the final acknowledgement. Until then
  // that end is half-open, which connected_state refuses, so the lookup gives nothing; 1000 tries
  // with 1 ms sleeps allow about a second.
  for (int i = 0; i < 1000 && !waiting; ++i)
    if (!(waiting = tcp_peer_owner(client.fd))) ::usleep(1000);  // the handshake's last step
  ASSERT_TRUE(waiting);
  // held comes from a nonzero inode, and the server's end has none until accept gives it a
  // descriptor.
  EXPECT_FALSE(waiting->held);
  Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(accepted.fd, 0);
  auto server_end = tcp_peer_owner(client.fd);
  ASSERT_TRUE(server_end);
  EXPECT_TRUE(server_end->held);
  EXPECT_EQ(server_end->uid, ::geteuid());
  // The lookup swaps the two ends of the descriptor it is given, so the accepted socket leads to
  // the client's end, just as the client's led to the server's.
  auto client_end = tcp_peer_owner(accepted.fd);
  ASSERT_TRUE(client_end);
  EXPECT_TRUE(client_end->held);
  EXPECT_EQ(client_end->uid, ::geteuid());
}

TEST(TcpTable, AnotherAccountsSocketsAreReportedAsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  Fd probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t port = listen_on(probe, INADDR_LOOPBACK);
  ::close(probe.fd);
  // The port was bound only to find a free number; it has to be released before the other process
  // can listen on it.
  probe.fd = -1;
  ASSERT_NE(port, 0);
  ProcessAs other(kOtherAccount, testing::listen_and_report(INADDR_LOOPBACK, port));
  ASSERT_TRUE(other.ready());
  auto listener = tcp_listener_owner(loopback_endpoint(port));
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->owner.uid, kOtherAccount);

  Fd client{connect_to(port)};
  ASSERT_GE(client.fd, 0);
  std::optional<TcpSocketOwner> end;
  // Finding the connection is not enough here: the other process accepts on its own schedule, so
  // the loop goes on until the server's end is also held.
  for (int i = 0; i < 1000 && !(end && end->held); ++i) {
    end = tcp_peer_owner(client.fd);
    if (!(end && end->held)) ::usleep(1000);
  }
  ASSERT_TRUE(end && end->held) << "the other account accepts at once";
  EXPECT_EQ(end->uid, kOtherAccount);

  // Its listener on 127.0.0.2 at a port of ours changes nothing at 127.0.0.1.
  Fd ours{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t our_port = listen_on(ours, INADDR_LOOPBACK);
  // The same port on two different loopback addresses does not conflict, so both listeners exist
  // at once and each lookup must tell them apart by address.
  ProcessAs beside(kOtherAccount, testing::listen_and_report(kLoopback2, our_port));
  ASSERT_TRUE(beside.ready());
  auto at_one = tcp_listener_owner(loopback_endpoint(our_port));
  ASSERT_TRUE(at_one);
  EXPECT_EQ(at_one->owner.uid, ::geteuid());
  auto at_two = tcp_listener_owner({kLoopback2, our_port});
  ASSERT_TRUE(at_two);
  EXPECT_EQ(at_two->owner.uid, kOtherAccount);
}

}  // namespace
}  // namespace hl::platform
