/*
 * Checks the range list functions on small cases at their edges: empty and backwards input,
 * touching and overlapping ranges, ranges past the total, and sums near the top of 64 bits. Each
 * test builds its own lists, so no state passes between them. Lists given as input are written
 * already sorted and merged, since the functions expect that.
 */
#include "transfer/transfer_tables/ranges.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace hl::transfer_tables {
namespace {

struct AddCase {
  RangeList before;
  ByteRange add;
  RangeList after;
};

TEST(AddReceivedRange, Table) {
  const AddCase rows[] = {
      {{}, {5, 5}, {}},                                    // empty: nothing
      {{}, {7, 3}, {}},                                    // backwards: nothing
      {{{0, 10}}, {10, 20}, {{0, 20}}},                    // touching merge
      {{{10, 20}, {30, 40}}, {0, 100}, {{0, 100}}},        // covering
      {{{10, 20}}, {0, 5}, {{0, 5}, {10, 20}}},            // before, apart
      {{{0, 5}}, {3, 8}, {{0, 8}}},                        // overlap
      {{{0, 5}, {10, 15}}, {5, 10}, {{0, 15}}},            // fills the gap
      {{{0, 50}}, {10, 20}, {{0, 50}}},                    // inside
      {{{20, 30}}, {40, 50}, {{20, 30}, {40, 50}}},        // after, apart
  };
  for (const auto& row : rows) {
    // add_received_range changes its list in place, so each row works on a copy and the table can
    // stay const.
    RangeList r = row.before;
    add_received_range(r, row.add.start, row.add.end);
    EXPECT_EQ(r, row.after) << row.add.start << "-" << row.add.end;
  }
}

TEST(AddReceivedRange, AnyOrderGivesTheSameList) {
  // Going forward, [10, 20) arrives after both its neighbours and joins them into [0, 30), while
  // [45, 60) overlaps [40, 50) and stretches it to [40, 60).
  const ByteRange parts[] = {{40, 50}, {0, 10}, {20, 30}, {10, 20}, {45, 60}, {70, 80}};
  RangeList forward, backward;
  for (const auto& p : parts) add_received_range(forward, p.start, p.end);
  for (auto it = std::rbegin(parts); it != std::rend(parts); ++it) add_received_range(backward, it->start, it->end);
  EXPECT_EQ(forward, (RangeList{{0, 30}, {40, 60}, {70, 80}}));
  EXPECT_EQ(backward, forward);
}

TEST(MissingRanges, Table) {
  struct Case {
    RangeList ranges;
    std::uint64_t total;
    RangeList gaps;
  };
  const Case rows[] = {
      {{}, 0, {}},
      {{}, 100, {{0, 100}}},
      {{{0, 50}}, 100, {{50, 100}}},
      {{{20, 30}}, 100, {{0, 20}, {30, 100}}},
      {{{0, 40}, {60, 80}}, 100, {{40, 60}, {80, 100}}},
      {{{0, 100}}, 100, {}},
      {{{0, 110}}, 100, {}},                  // more than the size: nothing missing
      {{{150, 200}}, 100, {{0, 100}}},        // beyond the size: the gap stops at the size
  };
  for (const auto& row : rows) EXPECT_EQ(missing_ranges(row.ranges, row.total), row.gaps) << row.total;
}

TEST(ResumeRangesJson, ObjectsInListOrder) {
  EXPECT_EQ(resume_ranges_json({}).dump(), "[]");
  // nlohmann::json keeps object keys sorted, so "end" precedes "start" in the text whatever order
  // they were added in.
  EXPECT_EQ(resume_ranges_json({{40, 60}, {80, 100}}).dump(), R"([{"end":60,"start":40},{"end":100,"start":80}])");
}

TEST(CoversExactly, Table) {
  EXPECT_TRUE(covers_exactly({}, 0));
  EXPECT_TRUE(covers_exactly({{0, 100}}, 100));
  EXPECT_FALSE(covers_exactly({{0, 50}, {60, 100}}, 100));
  EXPECT_FALSE(covers_exactly({{0, 110}}, 100));
  EXPECT_FALSE(covers_exactly({}, 1));
  // 50 + 40 bytes: the gap [50, 60) adds nothing.
  EXPECT_EQ(received_byte_count({{0, 50}, {60, 100}}), 90u);
}

TEST(RangeEndWithin, CheckedAgainstTheSize) {
  // 1 + kMax would wrap to 0 and pass a plain check of the sum against the limit; comparing kMax
  // with limit - 1 refuses it. kMax + 0 does not wrap, so its end is kMax.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::optional<std::uint64_t>> rows[] = {
      {0, 100, 100, 100},
      {40, 60, 100, 100},
      {100, 0, 100, 100},
      {0, 0, 0, 0},
      {40, 61, 100, std::nullopt},
      {101, 0, 100, std::nullopt},
      {1, kMax, kMax, std::nullopt},          // would overflow
      {kMax, kMax, kMax, std::nullopt},
      {kMax, 0, kMax, kMax},
  };
  for (const auto& [o, n, limit, end] : rows)
    EXPECT_EQ(range_end_within(ByteOffset{o}, ByteLength{n}, limit), end) << o << "+" << n << " within " << limit;
}

}  // namespace
}  // namespace hl::transfer_tables
