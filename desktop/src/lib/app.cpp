/*
 * Prints a start-up line and returns 0, ignoring its arguments.
 */
#include "lib/app.hpp"

#include <cstdio>

namespace hl {

int run_desktop(std::span<const std::string> /*args*/) {
  std::puts("✅ Harborlume desktop started");
  return 0;
}

}  // namespace hl
