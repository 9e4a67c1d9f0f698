#pragma once

// What the system knows about the networks the PC is on: the cost of the
// internet connection, and the network that carries a given adapter. On this
// host the answers come from NetworkManager over D-Bus; without it every
// question answers none.

#include <optional>
#include <string>

namespace hl::platform {

struct ConnectionCost {
  bool fixed_or_variable = false;  // the connection is charged by use
  bool roaming = false;
  bool over_data_limit = false;
};

// The cost of the connection that carries internet traffic; none when there is
// no such connection or the system cannot say.
std::optional<ConnectionCost> internet_connection_cost();

struct AdapterNetwork {
  std::optional<std::string> name;  // the network's name as the system shows it
  std::optional<bool> is_public;    // the system files the network as public; none when unknown
};

// The network that the adapter with this id (platform/system.hpp adapter_id)
// is connected to; none when the adapter is not known to be connected.
std::optional<AdapterNetwork> network_for_adapter(const std::string& adapter_id);

}  // namespace hl::platform
