/*
 * Combines the LAN address, the connection cost and the matching adapter's network into one
 * NetworkInfo, asking the system through the functions in NetworkFacts. A lookup that yields
 * nothing ends or skips its step and keeps what was found before it. network_info() runs the query
 * on a thread that it joins, so its caller blocks until the answer is there.
 */
#include "state/network_info.hpp"

#include <future>
#include <thread>

#include "core/json.hpp"
#include "state/lan.hpp"

namespace hl {

NetworkFacts real_network_facts() {
  return {
      [] { return platform::internet_connection_cost(); },
      [] { return platform::adapter_addresses(); },
      [](const std::string& id) { return platform::network_for_adapter(id); },
  };
}

NetworkInfo query_network_info(const std::optional<std::string>& lan_ip, const NetworkFacts& facts) {
  NetworkInfo info;
  info.iphone_hotspot = lan_ip && is_iphone_hotspot_ipv4(*lan_ip);

  info.metered = info.iphone_hotspot;
  // An empty function counts as an unknown cost. The cost can only raise metered, so a hotspot
  // stays metered when no flag is set.
  if (auto cost = facts.connection_cost ? facts.connection_cost() : std::nullopt) {
    if (cost->fixed_or_variable || cost->roaming || cost->over_data_limit) info.metered = true;
  }

  if (!lan_ip || !facts.adapters) return info;
  auto adapters = facts.adapters();
  if (!adapters) return info;
  const platform::AdapterAddress* match = nullptr;
  for (const auto& a : *adapters) {
    if (a.address == *lan_ip) {
      match = &a;
      break;
    }
  }
  if (match == nullptr || !facts.network_for_adapter) return info;
  if (auto net = facts.network_for_adapter(match->adapter_id)) {
    info.network_name = net->name;
    info.public_network = net->is_public.value_or(false);
  }
  return info;
}

NetworkInfo query_network_info(const std::optional<std::string>& lan_ip) {
  return query_network_info(lan_ip, real_network_facts());
}

NetworkInfo network_info() {
  auto ip = current_lan_ip();
  std::promise<NetworkInfo> result;
  auto future = result.get_future();
  try {
    std::thread worker([&result, ip] {
      // An exception leaving a thread's function would end the process, so a throwing query
      // becomes the default NetworkInfo.
      try {
        result.set_value(query_network_info(ip));
      } catch (...) {
        result.set_value(NetworkInfo{});
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    // std::thread throws this when no thread can start; the promise is then unfulfilled, so
    // future.get() must not be reached.
    return NetworkInfo{};
  }
  return future.get();
}

std::string serialize_network_info(const NetworkInfo& info) { return write_compact(info); }

}  // namespace hl
