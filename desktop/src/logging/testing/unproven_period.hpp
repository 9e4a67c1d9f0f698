#pragma once

// The summing up of unproven peers' lines at another period, for tests alone:
// the program sums them up once a second, always; a test that counts lines
// wants each at once, or a whole flood within one period.

#include <chrono>

#include "logging/unproven.hpp"

namespace hl {

// The period from now on (0: every line written at once); what was counted
// before is dropped.
void set_unproven_line_period_for_testing(std::chrono::milliseconds period);

}  // namespace hl
