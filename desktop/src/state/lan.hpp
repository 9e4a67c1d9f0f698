#pragma once

// The PC's LAN address and the three ports of the LAN server. The choices are pure functions of what the system reports, so they
// can be tested without sockets; the *_now/no-argument forms ask the system.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.hpp"

namespace hl {

// Adapters whose lower-case friendly name contains one of these are never used.
inline constexpr std::array<std::string_view, 13> kAdapterFilterWords = {
    "vpn", "hamachi", "radmin", "zerotier", "tailscale", "wsl", "vethernet",
    "hyper-v", "virtual", "vmware", "vbox", "tunnel", "teredo"};

inline constexpr std::uint16_t kFirstPort = 5000;
inline constexpr std::uint16_t kPortSearchEnd = 5990;  // start values below this are tried

// A dotted IPv4 address in 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view ip);
// A dotted IPv4 address in 172.20.10.0/28, an iPhone personal hotspot.
bool is_iphone_hotspot_ipv4(std::string_view ip);
// Four decimal octets 0-255 without leading zeros.
bool is_dotted_ipv4(std::string_view ip);

// The usable addresses in system order, each once.
std::vector<std::string> lan_candidates(std::span<const platform::AdapterAddress> adapters);

// The candidate that carries the route to the internet (probe), else the first.
std::optional<std::string> choose_lan_ipv4(std::span<const platform::AdapterAddress> adapters,
                                           const std::optional<std::string>& probe);

// Asks the system: adapters, then the route probe toward 1.1.1.1:53 (no packet
// sent). The setting HL_LAN_IP (a dotted IPv4 address), when set, is used
// instead: for hosts without a private address, such as test machines that
// run everything on 127.0.0.1.
std::optional<std::string> pick_lan_ipv4();

// The HL_LAN_IP setting when it holds a dotted IPv4 address.
std::optional<std::string> lan_ip_setting();

// The warning for an HL_LAN_IP setting `setting` that no adapter of this
// machine holds (a 127.x address is always the machine's own): the QR code
// would offer the phone an address it cannot reach. None when it is held.
std::optional<std::string> foreign_lan_ip_warning(const std::string& setting,
                                                  std::span<const platform::AdapterAddress> adapters);

// The address the LAN server's three listeners bind for the HL_LAN_IP
// setting `setting`: the setting itself when it is a loopback address, so that
// nothing of the program is reachable from outside the machine; otherwise
// every interface, 0.0.0.0 (also for the 127.0.0.1 taken when no adapter
// qualifies: a LAN address may come up later, and the listeners stay bound).
std::string listen_address_for(const std::optional<std::string>& setting);
// The same for the setting in force.
std::string listen_address();
// Said at start when no adapter gives a LAN address (and HL_LAN_IP is unset).
std::string no_lan_address_hint();

// A copy of LAN_IP; none while it is empty.
std::optional<std::string> current_lan_ip();

// On a change: stores the address in LAN_IP, says so (console and log), puts it
// into MDNS_ADVERT and, unless signed out, registers mDNS again.
void refresh_lan_address(const std::string& new_ip);

// The first p from 5000 up for which p, p + 1 and p + 2 can all be bound.
std::expected<std::uint16_t, std::string> find_port_triple(const std::function<bool(std::uint16_t)>& can_bind);

struct PortChoice {
  std::uint16_t port = 0;
  std::string lan_ip;
};
// pick_lan_ipv4 (else "127.0.0.1") and the port triple; prints the found line.
std::expected<PortChoice, std::string> find_available_port();

}  // namespace hl
