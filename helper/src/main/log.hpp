#pragma once

// helper.log: "[<local date and time>] <message>" per line (as
// "[2026-12-18 03:14:07] event 'lock' -> 200 OK"), emptied before a line is
// added once it is larger than 262,144 bytes. Every line also goes to
// standard output (a service has no console, so nothing is seen there).

#include <cstdint>
#include <string>
#include <string_view>

namespace hl::helper {

inline constexpr std::uintmax_t kHelperLogLimit = 262'144;

void write_helper_log(std::string_view message);

// The time at the start of a line: the local "%Y-%m-%d %H:%M:%S".
std::string helper_log_time();

}  // namespace hl::helper
