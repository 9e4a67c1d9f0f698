/*
 * Checks address choice, text parsing, bind address, warning text and port search with tables of
 * made-up adapters and busy ports, so those tests do not depend on the machine's network. The
 * refresh test instead drives the shared globals: it installs a fake mDNS starter, counts starts
 * and shutdowns, and clears the globals at its end. The last test asks the real system and skips
 * itself where a LAN address is found.
 */
#include "state/lan.hpp"

#include <set>

#include <gtest/gtest.h>

#include "lib/globals.hpp"
#include "mdns/advertising.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;
using platform::AdapterAddress;
using platform::OperStatus;

// The defaults describe an adapter that passes the status, IPv4 and point-to-point tests, so a
// case is decided by its name and address unless it says otherwise.
AdapterAddress v4(std::string name, std::string ip, OperStatus st = OperStatus::up, bool p2p = false) {
  return {.friendly_name = std::move(name), .adapter_id = "id", .address = std::move(ip), .ipv4 = true,
          .point_to_point = p2p, .status = st};
}

TEST(LanAddress, Choice) {
  struct Case {
    const char* name;
    std::vector<AdapterAddress> adapters;
    std::optional<std::string> probe;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"one private", {v4("Ethernet", "192.168.1.20")}, {}, "192.168.1.20"},
      {"public only", {v4("Ethernet", "8.8.8.8")}, "8.8.8.8", {}},
      {"loopback only", {v4("lo", "127.0.0.1")}, {}, {}},
      {"vEthernet (WSL) filtered", {v4("vEthernet (WSL)", "172.28.0.1")}, "172.28.0.1", {}},
      {"filter words any case",
       {v4("Tailscale", "10.0.0.2"), v4("My VPN", "10.0.0.3"), v4("VMware Network Adapter", "192.168.50.1"),
        v4("ZeroTier One", "10.1.1.1"), v4("Hyper-V switch", "10.2.2.2"), v4("Teredo Tunneling", "10.3.3.3"),
        v4("VirtualBox Host-Only", "192.168.56.1"), v4("Radmin VPN", "10.4.4.4"), v4("Hamachi", "10.5.5.5")},
       {},
       {}},
      {"ranges: 172.15 and 172.32 are not private",
       {v4("a", "172.15.0.1"), v4("b", "172.32.0.1"), v4("c", "172.16.0.1")}, {}, "172.16.0.1"},
      {"range edges", {v4("a", "172.31.255.254")}, {}, "172.31.255.254"},
      {"10/8", {v4("a", "10.255.0.1")}, {}, "10.255.0.1"},
      {"192.169 is public", {v4("a", "192.169.0.1")}, {}, {}},
      {"down, not present and lower layer down are skipped",
       {v4("a", "10.0.0.1", OperStatus::down), v4("b", "10.0.0.2", OperStatus::not_present),
        v4("c", "10.0.0.3", OperStatus::lower_layer_down), v4("d", "10.0.0.4", OperStatus::dormant)},
       {},
       "10.0.0.4"},
      {"testing and unknown are accepted", {v4("a", "10.0.0.5", OperStatus::unknown)}, {}, "10.0.0.5"},
      {"point-to-point skipped", {v4("ppp0", "10.8.0.2", OperStatus::up, true), v4("eth0", "10.0.0.9")}, {}, "10.0.0.9"},
      {"ipv6 skipped", {{.friendly_name = "eth0", .address = "fe80::1", .ipv4 = false}}, {}, {}},
      {"probe picks among candidates", {v4("wifi", "192.168.1.5"), v4("eth", "10.0.0.7")}, "10.0.0.7", "10.0.0.7"},
      {"probe outside candidates falls back to first",
       {v4("wifi", "192.168.1.5"), v4("eth", "10.0.0.7")}, "100.64.0.1", "192.168.1.5"},
      {"probe 0.0.0.0 ignored", {v4("wifi", "192.168.1.5")}, "0.0.0.0", "192.168.1.5"},
      {"probe on a filtered adapter never chosen",
       {v4("Tailscale", "10.0.0.2"), v4("eth", "192.168.0.3")}, "10.0.0.2", "192.168.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_lan_ipv4(c.adapters, c.probe), c.want);
  }
}

// Two entries share one address; the second must vanish without disturbing the order, since the
// first candidate is the fallback choice.
TEST(LanAddress, CandidatesAreListedOnce) {
  std::vector<AdapterAddress> a{v4("eth", "10.0.0.1"), v4("eth", "10.0.0.1"), v4("wifi", "10.0.0.2")};
  EXPECT_EQ(lan_candidates(a), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST(LanAddress, Ipv4Text) {
  struct Case {
    const char* ip;
    bool dotted, hotspot;
  };
  const Case cases[] = {
      {"172.20.10.2", true, true},   {"172.20.10.15", true, true}, {"172.20.10.16", true, false},
      {"172.20.10.20", true, false}, {"1.2.3", false, false},      {"1.2.3.4.5", false, false},
      {"256.1.1.1", false, false},   {"01.2.3.4", false, false},   {"1.2.3.4 ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(is_dotted_ipv4(c.ip), c.dotted);
    EXPECT_EQ(is_iphone_hotspot_ipv4(c.ip), c.hotspot);
  }
}

TEST(LanAddress, ListenersBindTheLoopbackAddressChosenAndOtherwiseEveryInterface) {
  struct Case {
    std::optional<std::string> setting;
    const char* bound;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"127.4.5.6", "127.4.5.6"}, {"192.168.1.20", "0.0.0.0"},
      {"10.0.0.127", "0.0.0.0"},  {std::nullopt, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("none"));
    EXPECT_EQ(listen_address_for(c.setting), c.bound);
  }
}

TEST(LanAddress, SettingNoAdapterHoldsIsWarnedOfWithTheMachinesAddresses) {
  const std::vector<AdapterAddress> adapters = {v4("lo", "127.0.0.1"), v4("Ethernet", "192.168.1.20"),
                                                v4("Ethernet again", "192.168.1.20"),
                                                {.friendly_name = "Ethernet", .address = "fe80::1", .ipv4 = false}};
  struct Case {
    const char* setting;
    bool warned;
  };
  const Case cases[] = {
      {"192.168.1.20", false},  // an adapter holds it
      {"127.0.0.1", false},     // loopback is always the machine's own
      {"127.9.9.9", false},
      {"192.0.2.7", true},
      {"10.0.0.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto warning = foreign_lan_ip_warning(c.setting, adapters);
    ASSERT_EQ(warning.has_value(), c.warned);
    if (!warning) continue;
    EXPECT_EQ(*warning, std::string("HL_LAN_IP is ") + c.setting +
                            ", an address this machine does not have: the QR code offers it, and the phone cannot "
                            "reach the PC there. This machine's IPv4 addresses: 127.0.0.1, 192.168.1.20 (`ip -4 "
                            "addr` lists them); set HL_LAN_IP to one of them, or leave it unset to choose one.");
  }
  // With no adapters the list is replaced by words instead of ending empty after the colon.
  EXPECT_NE(foreign_lan_ip_warning("192.0.2.7", {})->find("addresses: none found"), std::string::npos);
}

TEST(Ports, TripleSearch) {
  struct Case {
    const char* name;
    std::set<std::uint16_t> busy;
    std::expected<std::uint16_t, std::string> want;
  };
  std::set<std::uint16_t> all;
  // Fills every port the search can ask about: the last start is 5989, and 5989 + 2 is 5991.
  for (std::uint32_t p = 5000; p <= 5991; ++p) all.insert(static_cast<std::uint16_t>(p));
  std::set<std::uint16_t> all_but_top = all;
  // Frees just the highest triple, so the search must reach its last start value to succeed.
  all_but_top.erase(5989);
  all_but_top.erase(5990);
  all_but_top.erase(5991);
  // A start fails if any of its three ports is busy. With 5002 busy, 5000, 5001 and 5002 all fail,
  // giving 5003; with only 5000 busy, the next start is enough.
  const Case cases[] = {
      {"all free", {}, 5000},
      {"5001 busy", {5001}, 5002},
      {"5002 busy", {5002}, 5003},
      {"5000 busy", {5000}, 5001},
      {"none free", all, std::unexpected("No available ports in range 5000-5992")},
      {"last triple", all_but_top, 5989},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records each port asked for, to check below that the search stays within its upper bound
    // even when it finds nothing.
    std::vector<std::uint16_t> tried;
    auto got = find_port_triple([&](std::uint16_t p) {
      tried.push_back(p);
      return !c.busy.contains(p);
    });
    EXPECT_EQ(got, c.want);
    for (auto p : tried) EXPECT_LE(p, 5991);
  }
}

// Counts shutdowns through a pointer, so the test can read the count without keeping hold of the
// registration. The counter must outlive any later shutdown call.
struct FakeRegistration : MdnsRegistration {
  explicit FakeRegistration(int* shut) : shut_(shut) {}
  void shutdown() override { ++*shut_; }
  int* shut_;
};

TEST(LanAddress, RefreshFollowsChangesAndRegistersAgain) {
  int starts = 0, shutdowns = 0;
  std::string registered_ip;
  MDNS_STARTER.set([&](const MdnsAdvert& a) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    ++starts;
    registered_ip = a.lan_ip;
    return std::make_shared<FakeRegistration>(&shutdowns);
  });
  // Starts from an advert without a registration, so the first start has nothing to shut down and
  // the later count of one belongs to the second start.
  LAN_IP.set("");
  MDNS_ADVERT.set(MdnsAdvert{"10.0.0.1", 5000, "PC"});
  MDNS_DAEMON.set(nullptr);

  // Signed out: LAN_IP and the advert follow, nothing is registered.
  SIGNED_OUT.set(true);
  refresh_lan_address("10.0.0.2");
  EXPECT_EQ(current_lan_ip(), "10.0.0.2");
  EXPECT_EQ(MDNS_ADVERT.get()->lan_ip, "10.0.0.2");
  EXPECT_EQ(starts, 0);

  // Signed in: a change registers again; the same address again does nothing.
  SIGNED_OUT.set(false);
  refresh_lan_address("10.0.0.3");
  refresh_lan_address("10.0.0.3");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(registered_ip, "10.0.0.3");
  EXPECT_TRUE(MDNS_ACTIVE.get());
  refresh_lan_address("10.0.0.4");
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(shutdowns, 1);  // the first registration was shut down

  // A failing registration clears MDNS_ACTIVE; LAN_IP keeps the new address.
  MDNS_STARTER.set([](const MdnsAdvert&) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    return std::unexpected("no daemon");
  });
  refresh_lan_address("10.0.0.5");
  EXPECT_FALSE(MDNS_ACTIVE.get());
  EXPECT_EQ(current_lan_ip(), "10.0.0.5");

  // These globals outlive the test, while a FakeRegistration points at its local counter; clearing
  // them also leaves no address or advert behind for later tests.
  MDNS_STARTER.set(nullptr);
  MDNS_DAEMON.set(nullptr);
  MDNS_ADVERT.set(std::nullopt);
  SIGNED_OUT.set(true);
  LAN_IP.set("");
  EXPECT_EQ(current_lan_ip(), std::nullopt);
}

// A machine with no adapter that qualifies (a loopback-only network
// namespace, as the test suite's own) is told at start how to choose the
// address; on a machine with a LAN address there is nothing to say.
TEST(Ports, NoLanAddressIsToldWithTheSettingThatChoosesOne) {
  ::unsetenv("HL_LAN_IP");
  if (pick_lan_ipv4()) GTEST_SKIP() << "this machine has a LAN address";
  testing::internal::CaptureStderr();
  auto found = find_available_port();
  // Ends the capture before the first assertion that can return early, so stderr is restored on
  // failure too.
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(found.has_value()) << found.error();
  // The call succeeds with the loopback fallback: lacking a LAN address is a warning, not an
  // error.
  EXPECT_EQ(found->lan_ip, "127.0.0.1");
  EXPECT_NE(said.find(no_lan_address_hint()), std::string::npos) << said;
  EXPECT_NE(said.find("set HL_LAN_IP to this PC's LAN address"), std::string::npos) << said;
}

}  // namespace
}  // namespace hl
