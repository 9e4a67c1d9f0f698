#pragma once

// helper.log: "[<Unix seconds>] <message>" per line, emptied before a line is
// added once it is larger than 262,144 bytes. Every line also goes to
// standard output (a service has no console, so nothing is seen there).

#include <cstdint>
#include <string_view>

namespace hl::helper {

inline constexpr std::uintmax_t kHelperLogLimit = 262'144;

void write_helper_log(std::string_view message);

}  // namespace hl::helper
