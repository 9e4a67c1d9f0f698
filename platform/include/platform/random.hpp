#pragma once

// The system random generator.

#include <cstdint>
#include <span>

namespace hl::platform {

// Fills the whole buffer with cryptographically secure random bytes; false
// when the generator fails (the buffer's content is then unspecified).
bool fill_random(std::span<std::uint8_t> out);

// Test hook: while set, fill_random fails, so that callers' "rng dead"
// paths can be exercised.
void set_random_failure_for_testing(bool fail);

}  // namespace hl::platform
