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

// True only while the service runs and every IPv4 listener on the port belongs
// to its process.
bool helper_ipc_listening(std::uint16_t port);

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
