/*
 * Connects the LAN server and start-up hooks to the real keys, settings, session file and battery.
 * install_lan_server only stores functions and installs the pairing route; the stored functions
 * read keys and settings when they are called, not at installation.
 */
#include "pairing/install.hpp"

#include "crypto/e2e.hpp"
#include "lib/hooks.hpp"
#include "pairing/pairing.hpp"
#include "platform/system.hpp"
#include "server/deps.hpp"
#include "server/lan_server.hpp"
#include "server/mdns.hpp"
#include "server/session_key.hpp"
#include "state/config.hpp"
#include "state/env.hpp"

namespace hl::pairing {
namespace {

// A failed reading or a flag of 128 or more gives the default reading. A percent of 255 leaves
// only the level at its default: with flag 0 and line status 1, charging is still true.
server::BatteryReading read_battery() {
  auto power = platform::power_status();
  if (!power || power->battery_flag >= 128) return {};
  server::BatteryReading reading;
  if (power->battery_life_percent != 255) reading.level = static_cast<double>(power->battery_life_percent);
  reading.charging = power->ac_line_status == 1;
  return reading;
}

}  // namespace

void install_lan_server() {
  server::update_server_deps([](server::ServerDeps& deps) {
    deps.identity_key = []() -> std::expected<Key32, std::string> { return device_secret_key(); };
    deps.save_session = [](const PairingSession& session) { save_session(session); };
    deps.backend_url = [] { return supabase_url(); };
    deps.publishable_key = [] { return supabase_publishable_key(); };
    deps.battery = &read_battery;
  });
  install_pairing_route();
  hooks::restore_e2e_session_key.set([](const PairingSession& session) { server::restore_e2e_session_key(session); });
  hooks::run_lan_server.set([](AppState state, std::uint16_t http_port, std::uint16_t tcp_port,
                               std::uint16_t mirror_port) {
    // The hook receives http_port first but run_http_server takes it last. All three ports are
    // std::uint16_t, so a swapped pair would still compile.
    server::run_http_server({state.pc_uuid, state.pc_device_name, state.server_port}, tcp_port, mirror_port,
                            http_port);
  });
  hooks::MDNS_STARTER.set([](const MdnsAdvert& advert) {
    return server::start_mdns_broadcast(advert.port, advert.lan_ip, advert.pc_uuid, advert.device_name);
  });
}

}  // namespace hl::pairing
