#pragma once

// Byte ranges of a file: half-open [start, end) pairs of byte offsets, kept
// sorted by start with no two ranges overlapping or touching. Offsets and
// lengths that arrive from the phone are strong types, so that a call cannot
// swap them.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.hpp"

namespace hl::transfer_tables {

enum class ByteOffset : std::uint64_t {};
enum class ByteLength : std::uint64_t {};

constexpr std::uint64_t value(ByteOffset v) { return static_cast<std::uint64_t>(v); }
constexpr std::uint64_t value(ByteLength v) { return static_cast<std::uint64_t>(v); }

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using RangeList = std::vector<ByteRange>;

// Records [start, end) in the sorted, merged list: overlapping and touching
// ranges merge ([0, 10) and [10, 20) become [0, 20)); an empty range changes
// nothing.
void add_received_range(RangeList& ranges, std::uint64_t start, std::uint64_t end);

// The gaps of a sorted merged list below `total`, in order.
RangeList missing_ranges(const RangeList& ranges, std::uint64_t total);

// [{"end": e, "start": s}, ...] in list order.
nlohmann::json resume_ranges_json(const RangeList& ranges);

// The sum of end - start.
std::uint64_t received_byte_count(const RangeList& ranges);

// Every byte of [0, total) and nothing beyond it: total 0, or exactly the one
// range [0, total).
bool covers_exactly(const RangeList& ranges, std::uint64_t total);

// True when the list holds every byte of [start, end).
bool covers_range(const RangeList& ranges, std::uint64_t start, std::uint64_t end);

// offset + length when the range lies within [0, limit], computed without
// overflow; none when it reaches past limit.
std::optional<std::uint64_t> range_end_within(ByteOffset offset, ByteLength length, std::uint64_t limit);

}  // namespace hl::transfer_tables
