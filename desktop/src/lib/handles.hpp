#pragma once

// The value types of the globals in globals.hpp that several modules share.

#include <cstdint>
#include <optional>
#include <string>

namespace hl {

// The parameters with which the mDNS advertisement is registered (and registered
// again after a change of LAN address); the id it announces is this_pc_uuid()
// (lib/app_state.hpp).
struct MdnsAdvert {
  std::string lan_ip;
  std::uint16_t port = 0;
  std::string device_name;
};

// The signed-in account as the window reported it; memory only.
struct AuthSession {
  std::string jwt;
  std::string user_id;
};

// What the backend said about one phone access token.
struct VerifiedAccount {
  std::string id;
  std::optional<std::string> email;
  std::int64_t verified_at = 0;
};

}  // namespace hl
