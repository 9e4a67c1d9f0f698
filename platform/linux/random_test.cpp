/*
 * Checks that fill_random handles a 1 MiB and an empty buffer, and that the failure switch works
 * both ways.
 */
#include "platform/random.hpp"
#include "platform/testing/random_faults.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace hl::platform {
namespace {

TEST(Random, FillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>{}));
}

TEST(Random, TestHookMakesItFail) {
  std::array<std::uint8_t, 12> nonce{};
  set_random_failure_for_testing(true);
  EXPECT_FALSE(fill_random(nonce));
  // The switch is process-wide, so left set it would fail later tests in this binary.
  set_random_failure_for_testing(false);
  EXPECT_TRUE(fill_random(nonce));
}

}  // namespace
}  // namespace hl::platform
