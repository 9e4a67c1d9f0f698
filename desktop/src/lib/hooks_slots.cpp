/*
 * Calls the installed mDNS starter through a copy, or returns an error text when none is set.
 */
#include "lib/hooks.hpp"

namespace hl::hooks {

std::expected<std::shared_ptr<MdnsRegistration>, std::string> start_mdns_broadcast(const MdnsAdvert& advert) {
  MdnsStarter starter = MDNS_STARTER.get();
  if (!starter) return std::unexpected("mDNS advertising is not available in this build.");
  return starter(advert);
}

}  // namespace hl::hooks
