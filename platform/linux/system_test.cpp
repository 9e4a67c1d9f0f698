/*
 * Runs the system queries against the real machine, so the checks keep to what loopback gives or
 * to ranges of legal values. Each test stands alone and shares no state with the others.
 */
#include "platform/system.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace hl::platform {
namespace {

TEST(System, AdapterListHasLoopback) {
  auto list = adapter_addresses();
  ASSERT_TRUE(list) << list.error();
  // An adapter is listed once per address, so the loopback one may also appear with ::1; searching
  // by address picks its IPv4 entry.
  auto lo = std::ranges::find_if(*list, [](const AdapterAddress& a) { return a.address == "127.0.0.1"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->ipv4);
  EXPECT_FALSE(lo->adapter_id.empty());
  EXPECT_FALSE(lo->friendly_name.empty());
}

TEST(System, ComputerNameAndPower) {
  auto name = computer_name();
  if (name) {
    EXPECT_FALSE(name->empty());
  }
  auto power = power_status();
  ASSERT_TRUE(power);
  // Either no battery (flag 128) or a percentage 0-100 / 255 unknown.
  EXPECT_TRUE(power->battery_flag == 128 || power->battery_life_percent <= 100 || power->battery_life_percent == 255);
  EXPECT_TRUE(power->ac_line_status == 0 || power->ac_line_status == 1 || power->ac_line_status == 255);
}

TEST(System, OutboundProbeTowardLoopback) {
  // Connecting a datagram socket sends nothing and only makes the kernel choose a source address,
  // so port 9 needs no listener.
  EXPECT_EQ(outbound_ipv4_toward("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(outbound_ipv4_toward("not an address", 9), std::nullopt);
}

TEST(System, PortInUseCannotBeBound) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still 0 here, so the kernel picks a free one, read back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_FALSE(can_bind_tcp(port));
  ::close(fd);
  EXPECT_TRUE(can_bind_tcp(port));
}

}  // namespace
}  // namespace hl::platform
