#pragma once

// What kind of network the PC is on, for the window: metered, public, its name
// and whether it is an iPhone's personal hotspot. Never an error: what the
// system cannot tell stays false or none.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "platform/network_info.hpp"
#include "platform/system.hpp"

namespace hl {

// What the computation asks of the system; real_network_facts() asks it.
struct NetworkFacts {
  std::function<std::optional<platform::ConnectionCost>()> connection_cost;
  std::function<std::expected<std::vector<platform::AdapterAddress>, std::string>()> adapters;
  std::function<std::optional<platform::AdapterNetwork>(const std::string& adapter_id)> network_for_adapter;
};
NetworkFacts real_network_facts();

NetworkInfo query_network_info(const std::optional<std::string>& lan_ip, const NetworkFacts& facts);
NetworkInfo query_network_info(const std::optional<std::string>& lan_ip);

// For the current LAN address, computed on a thread of its own; the caller
// (a blocking worker) waits for it.
NetworkInfo network_info();

// {"metered":…,"public_network":…,"network_name":…|null,"iphone_hotspot":…}
std::string serialize_network_info(const NetworkInfo& info);

}  // namespace hl
