/*
 * Keeps track of which bytes of a file have been received and answers questions about that record.
 * add_received_range puts the list back in sorted, merged order on each call; missing_ranges,
 * covers_exactly and covers_range rely on that order and do not check it. The functions hold no
 * state: the caller owns the list.
 */
#include "transfer/transfer_tables/ranges.hpp"

#include <algorithm>

namespace hl::transfer_tables {

void add_received_range(RangeList& ranges, std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  ranges.push_back({start, end});
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  RangeList merged;
  merged.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    // With [0, 5) and [10, 15) stored, adding [5, 10) meets both neighbours at equality and leaves
    // one range, [0, 15).
    if (!merged.empty() && merged.back().end >= r.start)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  ranges = std::move(merged);
}

RangeList missing_ranges(const RangeList& ranges, std::uint64_t total) {
  RangeList out;
  std::uint64_t cursor = 0;
  for (const ByteRange& r : ranges) {
    // For [150, 200) and total 100, min cuts the gap to [0, 100); cursor then becomes 200, so the
    // loop ends and no second gap follows.
    if (cursor < r.start) out.push_back({cursor, std::min(r.start, total)});
    cursor = std::max(cursor, r.end);
    if (cursor >= total) break;
  }
  if (cursor < total) out.push_back({cursor, total});
  return out;
}

nlohmann::json resume_ranges_json(const RangeList& ranges) {
  nlohmann::json out = nlohmann::json::array();
  for (const ByteRange& r : ranges) out.push_back({{"end", r.end}, {"start", r.start}});
  return out;
}

std::uint64_t received_byte_count(const RangeList& ranges) {
  std::uint64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.end - r.start;
  return sum;
}

bool covers_exactly(const RangeList& ranges, std::uint64_t total) {
  if (total == 0) return true;
  return ranges.size() == 1 && ranges.front().start == 0 && ranges.front().end == total;
}

bool covers_range(const RangeList& ranges, std::uint64_t start, std::uint64_t end) {
  if (start >= end) return true;
  // Merged ranges never touch, so one range holds all of it or none does.
  for (const auto& r : ranges)
    if (r.start <= start && end <= r.end) return true;
  return false;
}

std::optional<std::uint64_t> range_end_within(ByteOffset offset, ByteLength length, std::uint64_t limit) {
  const std::uint64_t o = value(offset);
  const std::uint64_t n = value(length);
  // Checking o first keeps limit - o from wrapping below zero.
  if (o > limit || n > limit - o) return std::nullopt;
  return o + n;
}

}  // namespace hl::transfer_tables
