#pragma once

// The signed-in account (AUTH_SESSION), as every module reads it: its access
// token and its id, none while signed out (or while the window handed over an
// empty value).

#include <optional>
#include <string>

namespace hl {

std::optional<std::string> account_token();
std::optional<std::string> account_user_id();

}  // namespace hl
