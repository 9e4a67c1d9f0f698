#include "core/line_tally.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(LineTally, WritesOneLineAPeriodPerKind) {
  const LineTally::Clock::time_point t0 = LineTally::Clock::time_point{} + 1000s;
  Lines written;
  LineTally tally([&](const std::string& line) { written.push_back(line); }, 1s);
  struct Step {
    std::chrono::milliseconds at;
    const char* kind;  // nullptr: a flush
    const char* line;
    Lines expect;  // written by this step
  };
  const Step steps[] = {
      {0ms, "dropped", "dropped a", {"dropped a"}},  // the first of a kind at once
      {100ms, "dropped", "dropped b", {}},
      {200ms, "refused", "refused c", {"refused c"}},  // another kind has its own period
      {300ms, "dropped", "dropped d", {}},
      {900ms, nullptr, "", {}},  // the period is not over
      {1003ms, nullptr, "", {"dropped d (the last of 2 in 1003 ms)"}},
      {1300ms, nullptr, "", {}},  // nothing since
      {1500ms, "dropped", "dropped e", {}},  // the kind's period runs from its last line
      {2100ms, "dropped", "dropped f", {"dropped f (the last of 2 in 1097 ms)"}},
      {9000ms, "refused", "refused g", {"refused g"}},  // after a quiet while: at once, alone
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    written.clear();
    if (s.kind)
      tally.note(s.kind, s.line, t0 + s.at);
    else
      tally.flush(t0 + s.at);
    EXPECT_EQ(written, s.expect);
  }
}

}  // namespace
}  // namespace hl
