/*
 * Supplies the version as a view of static text.
 */
#include "core/version.hpp"

namespace hl {

std::string_view product_version() { return "1.0.1"; }

}  // namespace hl
