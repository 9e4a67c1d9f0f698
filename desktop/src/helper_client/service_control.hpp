#pragma once

// The desktop program's side of the helper service HarborlumeHelper: whether it
// is installed and running, whether the process listening on the helper's port
// really is the service, its one start at start-up, its stop, starting a
// program elevated, and a program file's version.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/elevation.hpp"

namespace hl::helper_client {

inline constexpr std::string_view kServiceName = "HarborlumeHelper";
inline constexpr std::uint32_t kServiceRunning = 4;

// The service's current state (4 while running); none when it cannot be
// opened or queried.
std::optional<std::uint32_t> helper_service_running();

// The accounts the helper's port may be held by: the machine's administrator
// (root, as the service runs in an installation) and this program's own
// account (the service started by hand or under `make run`). Any other account
// holding the helper's port is a stranger that took it while the helper was
// away, and is named as such. (The token is never sent, so this is not what
// keeps it: a listener of a helper account that hands its connections to
// another receives only a proof it cannot use.)
bool helper_account(std::uint32_t uid);

// Who holds the helper's port: the helper (the service runs and the
// listener that a connection to 127.0.0.1 reaches is held by a helper
// account), nobody that counts (no listener, or the service does not run),
// or another account.
enum class HelperPort { helper, absent, another_account };
HelperPort helper_ipc_listening(std::uint16_t port);

// The start-up thread's body: one start request, every failure ignored.
void helper_service_thread();

// The stop request of window close, quit and the account wipe: sent, not waited for.
void stop_helper_service();

using ElevatedOutcome = platform::ElevatedOutcome;
ElevatedOutcome run_elevated(const std::string& program, const std::string& parameters,
                             std::chrono::nanoseconds timeout, const std::string& standard_input = {});

// major.minor.build of the file's version; none without version information.
std::optional<std::string> file_version_string(const std::string& path);

}  // namespace hl::helper_client
