#include "core/version.hpp"

namespace hl {

std::string_view product_version() { return "0.1.0"; }

}  // namespace hl
