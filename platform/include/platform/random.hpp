#pragma once

// The system random generator.

#include <cstdint>
#include <span>

namespace hl::platform {

// Fills the whole buffer with cryptographically secure random bytes; false
// when the generator fails (the buffer's content is then unspecified).
bool fill_random(std::span<std::uint8_t> out);

}  // namespace hl::platform
