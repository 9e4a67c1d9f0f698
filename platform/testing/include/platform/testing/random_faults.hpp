#pragma once

// A dead random generator on demand, for tests alone: the program never
// makes fill_random fail, yet each caller has a "rng dead" path to prove.

#include "platform/random.hpp"

namespace hl::platform {

// While set, fill_random fails.
void set_random_failure_for_testing(bool fail);

}  // namespace hl::platform
