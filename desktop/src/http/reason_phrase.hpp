#pragma once

// The standard reason phrases of the HTTP status codes (the IANA registry).

#include <optional>
#include <string_view>

namespace hl::http {

// "OK" for 200, "I'm a teapot" for 418; none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

}  // namespace hl::http
