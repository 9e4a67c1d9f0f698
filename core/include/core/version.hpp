/*
 * Gives includers one shared compile-time product name, and the version through a run-time call.
 */
#pragma once

#include <string_view>

namespace hl {

inline constexpr std::string_view kProductName = "Harborlume";
std::string_view product_version();

}  // namespace hl
