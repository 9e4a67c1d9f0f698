#pragma once

// helper.log: "[<Unix seconds>] <message>" per line (as
// "[1797563647] event 'lock' -> 200 OK"), emptied before a line is added once
// it is larger than 262,144 bytes. Support tooling and the window's helper
// status read the lines in this form. Every line also goes to
// standard output (a service has no console, so nothing is seen there).

#include <cstdint>
#include <string>
#include <string_view>

namespace hl::helper {

inline constexpr std::uintmax_t kHelperLogLimit = 262'144;

void write_helper_log(std::string_view message);

// The time at the start of a line: whole Unix seconds in decimal (0 before 1970).
std::string helper_log_time();

}  // namespace hl::helper
