#include "state/heartbeat.hpp"

#include <gtest/gtest.h>


namespace hl {
namespace {

TEST(Heartbeat, TimeoutLine) {
  struct Case {
    PhoneBeat beat;
    std::int64_t now;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{std::nullopt, 5}, 1000, std::nullopt},
      {{1000 - 60, 5}, 1000, std::nullopt},
      {{1000 - 61, 5}, 1000, "⚠️ Phone heartbeat timeout (61 seconds ago)"},
      {{1000 - 3600, 5}, 1000, "⚠️ Phone heartbeat timeout (3600 seconds ago)"},
      {{1000 + 5, 5}, 1000, std::nullopt},  // a clock that stepped back
      // One request and gone (a command, a transfer, a health check without
      // an interval): the phone keeps no heartbeat to miss.
      {{1000 - 3600, std::nullopt}, 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeat_timeout_line(c.beat, c.now), c.want) << c.now - c.beat.last.value_or(0);
}

TEST(Heartbeat, WatchSaysEachSilenceOnce) {
  HeartbeatWatch watch;
  struct Step {
    std::optional<std::int64_t> last;
    std::int64_t now;
    std::optional<std::string> want;
  };
  const Step steps[] = {
      {std::nullopt, 1000, std::nullopt},
      {1000, 1060, std::nullopt},
      {1000, 1061, "⚠️ Phone heartbeat timeout (61 seconds ago)"},
      {1000, 1063, std::nullopt},  // still the same silence, checked 2 s later
      {1000, 1999, std::nullopt},
      {2000, 2002, std::nullopt},  // the phone is back
      {2000, 2070, "⚠️ Phone heartbeat timeout (70 seconds ago)"},  // and away again
      {2000, 2072, std::nullopt},
  };
  for (const auto& s : steps) EXPECT_EQ(watch.check({s.last, 5}, s.now), s.want) << s.now;
}

}  // namespace
}  // namespace hl
