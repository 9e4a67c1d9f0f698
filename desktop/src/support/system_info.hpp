#pragma once

// What the window is told about the PC itself: its name, the operating
// system's version line (for the support form), and the network it is on.

#include <expected>
#include <string>
#include <string_view>

#include "platform/os_version.hpp"

namespace hl::support {

// The version line: the product, " " and the display version when there is
// one, " (build ", the build (with "." and the revision when that is not 0),
// ")". A product "Windows 10 ..." on build 22000 or later is Windows 11. A
// missing product is `family`.
//   Windows 10 Pro, 23H2, 22631, 4460 -> "Windows 11 Pro 23H2 (build 22631.4460)"
std::string format_os_info(const platform::OsVersionValues& values, std::string_view family);

// The line for this host; the error is the system's text and code.
std::expected<std::string, std::string> os_info();

}  // namespace hl::support
