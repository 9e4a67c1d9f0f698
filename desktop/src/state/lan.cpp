/*
 * Chooses the IPv4 address offered to the phone, the address the listeners bind and three
 * consecutive free ports. The address tests rest on one strict parser, and adapters are narrowed
 * to candidates before a route probe may pick among them; a valid HL_LAN_IP bypasses that choice.
 * find_available_port combines address and ports, while refresh_lan_address carries a new address
 * through LAN_IP and MDNS_ADVERT into mDNS, in that order.
 */
#include "state/lan.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "mdns/advertising.hpp"
#include "state/env.hpp"

namespace hl {

namespace {

// Reads left to right and must end exactly at the end of the text, so trailing characters fail. A
// fourth digit stays unread and then fails the dot or end test: "1234.1.1.1" reads 123, then finds
// '4' where a dot is due.
std::optional<std::array<int, 4>> octets(std::string_view ip) {
  std::array<int, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= ip.size() || ip[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int v = 0;
    while (pos < ip.size() && ip[pos] >= '0' && ip[pos] <= '9' && pos - start < 3) v = v * 10 + (ip[pos++] - '0');
    std::size_t len = pos - start;
    if (len == 0 || v > 255 || (len > 1 && ip[start] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(i)] = v;
  }
  if (pos != ip.size()) return std::nullopt;
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Excludes three states instead of requiring up, so dormant or unknown adapters stay usable.
bool status_usable(platform::OperStatus s) {
  using platform::OperStatus;
  return s != OperStatus::down && s != OperStatus::not_present && s != OperStatus::lower_layer_down;
}

}  // namespace

bool is_dotted_ipv4(std::string_view ip) { return octets(ip).has_value(); }

bool is_private_ipv4(std::string_view ip) {
  auto o = octets(ip);
  if (!o) return false;
  auto [a, b, c, d] = *o;
  (void)c;
  (void)d;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool is_iphone_hotspot_ipv4(std::string_view ip) {
  auto o = octets(ip);
  return o && (*o)[0] == 172 && (*o)[1] == 20 && (*o)[2] == 10 && (*o)[3] <= 15;
}

std::vector<std::string> lan_candidates(std::span<const platform::AdapterAddress> adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    // The filter words are lower case and matched as substrings: "VirtualBox Host-Only" is caught
    // by "virtual".
    std::string name = lower(a.friendly_name);
    bool filtered = std::ranges::any_of(kAdapterFilterWords, [&](std::string_view w) { return name.find(w) != std::string::npos; });
    if (filtered || a.point_to_point || !status_usable(a.status) || !a.ipv4 || !is_private_ipv4(a.address)) continue;
    if (std::ranges::find(out, a.address) == out.end()) out.push_back(a.address);
  }
  return out;
}

std::optional<std::string> choose_lan_ipv4(std::span<const platform::AdapterAddress> adapters,
                                           const std::optional<std::string>& probe) {
  auto candidates = lan_candidates(adapters);
  // The probe only chooses among candidates: a filtered address is never used.
  if (probe && *probe != "0.0.0.0" && is_dotted_ipv4(*probe) && std::ranges::find(candidates, *probe) != candidates.end())
    return *probe;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<std::string> lan_ip_setting() {
  std::string v = env_or_baked("HL_LAN_IP", "");
  if (v.empty()) return std::nullopt;
  if (!is_dotted_ipv4(v)) {
    // Several functions here ask for the setting, so a bad value is reported once per process, not
    // at each call.
    static std::once_flag once;
    std::call_once(once, [&] { say_warn("HL_LAN_IP is not an IPv4 address (" + v + "); ignoring it"); });
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> foreign_lan_ip_warning(const std::string& setting,
                                                  std::span<const platform::AdapterAddress> adapters) {
  if (auto o = octets(setting); !o || (*o)[0] == 127) return std::nullopt;
  // Collects every IPv4 address, public and filtered ones included, because the setting may name
  // any of them; lan_candidates would hide those.
  std::vector<std::string> own;
  for (const auto& a : adapters) {
    if (!a.ipv4) continue;
    if (a.address == setting) return std::nullopt;
    if (std::ranges::find(own, a.address) == own.end()) own.push_back(a.address);
  }
  std::string list;
  for (const auto& ip : own) list += (list.empty() ? "" : ", ") + ip;
  return "HL_LAN_IP is " + setting +
         ", an address this machine does not have: the QR code offers it, and the phone cannot reach the PC there. "
         "This machine's IPv4 addresses: " + (list.empty() ? std::string("none found") : list) +
         " (`ip -4 addr` lists them); set HL_LAN_IP to one of them, or leave it unset to choose one.";
}

std::string listen_address_for(const std::optional<std::string>& setting) {
  if (auto o = setting ? octets(*setting) : std::nullopt; o && (*o)[0] == 127) return *setting;
  return "0.0.0.0";
}

std::string listen_address() { return listen_address_for(lan_ip_setting()); }

std::string no_lan_address_hint() {
  return "No LAN address found (no private IPv4 address on a real adapter): the QR code offers 127.0.0.1, "
         "which a phone reaches only from this machine, and the LAN ports listen on every interface so that a "
         "LAN address that comes up later is used; set HL_LAN_IP to this PC's LAN address (`ip -4 addr` lists "
         "them), or HL_LAN_IP=127.0.0.1 to listen on loopback alone";
}

std::optional<std::string> pick_lan_ipv4() {
  if (auto forced = lan_ip_setting()) return forced;
  auto adapters = platform::adapter_addresses();
  // A failed adapter query becomes an empty list and so ends as no address.
  std::vector<platform::AdapterAddress> list = adapters ? std::move(*adapters) : std::vector<platform::AdapterAddress>{};
  if (lan_candidates(list).empty()) return std::nullopt;  // no need to probe
  return choose_lan_ipv4(list, platform::outbound_ipv4_toward("1.1.1.1", 53));
}

std::optional<std::string> current_lan_ip() {
  std::string ip = LAN_IP.get();
  if (ip.empty()) return std::nullopt;
  return ip;
}

void refresh_lan_address(const std::string& new_ip) {
  // Comparison and store share one update, whose result tells whether anything changed; a repeated
  // address stops at the return below, before any output or registration.
  bool changed = LAN_IP.update([&](std::string& ip) {
    if (ip == new_ip) return false;
    ip = new_ip;
    return true;
  });
  if (!changed) return;
  std::string line = prefixed(emoji::network, "LAN address is now " + new_ip);
  out_line(line);

  // The advert is changed before SIGNED_OUT is read, so it holds the new address even while signed
  // out. Returning a copy lets the registration run after the update has ended.
  auto advert = MDNS_ADVERT.update([&](std::optional<MdnsAdvert>& a) -> std::optional<MdnsAdvert> {
    if (!a) return std::nullopt;
    a->lan_ip = new_ip;
    return *a;
  });
  if (SIGNED_OUT.get() || !advert) return;

  if (auto started = mdns::advertise(*advert); !started) say_fail("mDNS re-register failed: " + started.error());
}

std::expected<std::uint16_t, std::string> find_port_triple(const std::function<bool(std::uint16_t)>& can_bind) {
  // The last start tried is 5989, so the highest port asked for is 5991. With 5001 busy, 5000
  // fails on its second port, 5001 on its first, and 5002 is returned.
  for (std::uint32_t p = kFirstPort; p < kPortSearchEnd; ++p) {
    bool all = true;
    for (std::uint32_t k = 0; k < 3 && all; ++k) all = can_bind(static_cast<std::uint16_t>(p + k));
    if (all) return static_cast<std::uint16_t>(p);
  }
  return std::unexpected("No available ports in range 5000-5992");
}

std::expected<PortChoice, std::string> find_available_port() {
  if (auto setting = lan_ip_setting()) {
    auto adapters = platform::adapter_addresses();
    // A setting that no adapter holds is warned of but still used. If the adapters cannot be read,
    // the list is empty and a setting outside 127.x gets the warning with "none found".
    if (auto warning = foreign_lan_ip_warning(*setting, adapters ? *adapters : std::vector<platform::AdapterAddress>{}))
      say_warn(*warning);
  }
  const std::optional<std::string> picked = pick_lan_ipv4();
  std::string ip = picked.value_or("127.0.0.1");
  auto port = find_port_triple(platform::can_bind_tcp);
  if (!port) return std::unexpected(port.error());
  say_ok("Found available port: " + std::to_string(*port) + " on LAN IP " + ip);
  if (!picked) say_warn(no_lan_address_hint());
  return PortChoice{*port, ip};
}

}  // namespace hl
