#include "state/heartbeat.hpp"

#include <gtest/gtest.h>

#include "lib/globals.hpp"

namespace hl {
namespace {

TEST(Heartbeat, TimeoutLine) {
  struct Case {
    std::optional<std::int64_t> last;
    std::int64_t now;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, 1000, std::nullopt},
      {1000 - 60, 1000, std::nullopt},
      {1000 - 61, 1000, "⚠️ Phone heartbeat timeout (61 seconds ago)"},
      {1000 - 3600, 1000, "⚠️ Phone heartbeat timeout (3600 seconds ago)"},
      {1000 + 5, 1000, std::nullopt},  // a clock that stepped back
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeat_timeout_line(c.last, c.now), c.want);
}

}  // namespace
}  // namespace hl
