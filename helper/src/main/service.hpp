#pragma once

// The helper as the service HarborlumeHelper: its service main, which runs the
// worker, and its control handler, which turns the service manager's controls
// and the PC's session and power events into words for the worker, or into
// status events sent at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/clock.hpp"

namespace hl::helper {

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;
// Stop, power events, session changes, pre-shutdown.
inline constexpr std::uint32_t kControlsAccepted = 0x1C1;
inline constexpr std::int64_t kShutdownRepeatSeconds = 600;

std::filesystem::path last_shutdown_path();
// The file's value: an unsigned decimal (an optional plus sign, white space
// around it) that fits 64 bits; anything else is none.
std::optional<std::uint64_t> parse_last_shutdown(std::string_view text);

// The handler. Words go to `worker` (the registration's sender); "sleep" and
// "shutdown" are pushed from here before it returns. Returns a Windows error
// code: 0, or 120 for a control it does not implement.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      const WorkerChannel::Sender& worker);

// The pre-shutdown handling: one "shutdown" event unless one was sent less
// than 600 s ago (an update's restart), then the stop event.
void pre_shutdown(const WorkerChannel::Sender& worker);

void service_main(std::vector<std::string> args);

}  // namespace hl::helper
