/*
 * Checks the network query against scripted facts instead of the real system. The table feeds an
 * address, a cost and a network through query_network_info and compares the serialized JSON, which
 * covers field order and null as well as the values. A separate test makes the adapter listing
 * fail.
 */
#include "state/network_info.hpp"

#include <gtest/gtest.h>

namespace hl {
namespace {

using platform::AdapterAddress;
using platform::AdapterNetwork;
using platform::ConnectionCost;

// Each row pairs one input with the whole expected JSON, so a field that changes by mistake fails
// the row too.
TEST(NetworkInfo, Facts) {
  struct Case {
    const char* name;
    std::optional<std::string> ip;
    std::optional<ConnectionCost> cost;
    std::optional<AdapterNetwork> network;  // of the adapter "wlan0" carrying 192.168.1.20 and 172.20.10.2
    std::string want;
  };
  const Case cases[] = {
      {"hotspot is metered whatever the cost says", "172.20.10.2", ConnectionCost{}, std::nullopt,
       R"({"metered":true,"public_network":false,"network_name":null,"iphone_hotspot":true})"},
      {"outside the hotspot block", "172.20.10.20", std::nullopt, std::nullopt,
       R"({"metered":false,"public_network":false,"network_name":null,"iphone_hotspot":false})"},
      {"no LAN address: cost alone", std::nullopt, ConnectionCost{.fixed_or_variable = true}, AdapterNetwork{"Home", true},
       R"({"metered":true,"public_network":false,"network_name":null,"iphone_hotspot":false})"},
      {"roaming counts as metered", "192.168.1.20", ConnectionCost{.roaming = true}, AdapterNetwork{"Home", false},
       R"({"metered":true,"public_network":false,"network_name":"Home","iphone_hotspot":false})"},
      {"over the data limit", "192.168.1.20", ConnectionCost{.over_data_limit = true}, std::nullopt,
       R"({"metered":true,"public_network":false,"network_name":null,"iphone_hotspot":false})"},
      {"public network with its name", "192.168.1.20", ConnectionCost{}, AdapterNetwork{"Café", true},
       R"({"metered":false,"public_network":true,"network_name":"Café","iphone_hotspot":false})"},
      {"address no adapter carries any more", "10.9.9.9", ConnectionCost{.fixed_or_variable = true},
       AdapterNetwork{"Home", true},
       R"({"metered":true,"public_network":false,"network_name":null,"iphone_hotspot":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas hold c by reference, which is sound because facts lives no longer than this turn
    // of the loop.
    NetworkFacts facts{
        [&] { return c.cost; },
        []() -> std::expected<std::vector<AdapterAddress>, std::string> {
          return std::vector<AdapterAddress>{{.friendly_name = "Wi-Fi", .adapter_id = "wlan0", .address = "192.168.1.20", .ipv4 = true},
                                             {.friendly_name = "Wi-Fi", .adapter_id = "wlan0", .address = "172.20.10.2", .ipv4 = true}};
        },
        [&](const std::string& id) -> std::optional<AdapterNetwork> {
          // Proves that the query passes on the matched adapter's id; with the friendly name
          // "Wi-Fi" the network would come back unknown.
          if (id != "wlan0") return std::nullopt;
          return c.network;
        },
    };
    EXPECT_EQ(serialize_network_info(query_network_info(c.ip, facts)), c.want);
  }
}

// The network lookup here would answer "x" and public, so the default values below show that it is
// skipped once the adapter list fails.
TEST(NetworkInfo, FailingAdapterListGivesUnknownNetwork) {
  NetworkFacts facts{
      [] { return std::optional<ConnectionCost>{}; },
      []() -> std::expected<std::vector<AdapterAddress>, std::string> { return std::unexpected("no"); },
      [](const std::string&) { return std::optional<AdapterNetwork>{AdapterNetwork{"x", true}}; },
  };
  auto info = query_network_info(std::string("192.168.1.20"), facts);
  EXPECT_FALSE(info.public_network);
  EXPECT_FALSE(info.network_name);
}

}  // namespace
}  // namespace hl
