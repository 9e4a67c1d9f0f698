#pragma once

// Outside text in a console or log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace hl {

// How much of a field from outside the PC-control and clipboard lines show.
inline constexpr std::size_t kShownFieldMax = 64;

// A printable stand-in for a text from outside: control characters (and DEL)
// become "?", so that a value cannot start a line of its own; longer than
// `max` bytes, it is cut on a character boundary and "…" appended.
std::string printable(std::string_view text, std::size_t max = std::string_view::npos);

}  // namespace hl
