#pragma once

// The helper's settings. A service has no settings file of its own: each is
// read from the process environment, with the value fixed at build time when
// the variable is unset or empty.

#include <cstdint>
#include <string>
#include <string_view>

namespace hl::helper {

// The version this build reports ("--version", "diag").
inline constexpr std::string_view kHelperVersion = "0.2.7";

// The service's name with the service manager.
inline constexpr std::string_view kServiceName = "HarborlumeHelper";

// The backend base URL of every request of the helper (the poll and the status
// events), without a trailing slash: HL_HELPER_API_BASE, else the build's.
std::string api_base();

// The loopback port of the IPC server: HL_HELPER_IPC_PORT (1 to 65535), else 52999.
std::uint16_t ipc_port();

// The shared token that helpers without a per-install token accept:
// HL_HELPER_LEGACY_TOKEN, else the build's value (the desktop program carries
// the same).
std::string legacy_ipc_token();

}  // namespace hl::helper
