/*
 * Table tests for parse_version, the order of versions and parse_rfc3339. The version cases show
 * that bad parts turn into 0 instead of failing, while the date cases show that one deviation from
 * the format refuses the whole text. Each check names its input, so a failing row can be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/updater.hpp"

namespace hl::platform {
namespace {

// Writes a Version back as text, so a case needs one string comparison. Build metadata cannot
// appear, since parse_version drops it.
std::string shown(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre_release[i];
  return s;
}

TEST(ParseVersion, ReadsLeniently) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The two long numbers sit on either side of the 64-bit limit: the first is kept, and the one
  // above it becomes 0.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"vvv1.2.3", "1.2.3"},
      {"V1.2.3", "0.2.3"},  // only a lower-case v is dropped
      {"  1.2.3\u00a0\n", "1.2.3"},
      {"1.2", "1.2.0"},
      {"7", "7.0.0"},
      {"", "0.0.0"},
      {"1.2.3.4", "1.2.3"},
      {"+1.+2.+3", "1.2.3"},
      {"++1.2.3", "0.2.3"},
      {"1..3", "1.0.3"},
      {"1.x.3", "1.0.3"},
      {"1.2.18446744073709551615", "1.2.18446744073709551615"},
      {"1.2.18446744073709551616", "1.2.0"},
      {"1.2.3-beta.1", "1.2.3-beta.1"},
      {"1.1.0-beta.1", "1.1.0-beta.1"},
      {"1.0.2+build.7", "1.0.2"},
      {"1.0.2-rc.1+build.7", "1.0.2-rc.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_version(c.text)), c.expected) << c.text;
}

TEST(ParseVersion, OrdersPreReleasesAsSemanticVersioningDoes) {
  // Each is older than the next.
  const std::vector<std::string> ascending = {
      "1.0.0",        "1.0.1",       "1.0.2-alpha",   "1.0.2-alpha.1", "1.0.2-alpha.beta", "1.0.2-beta",
      "1.0.2-beta.1", "1.0.2-beta.2", "1.0.2-beta.11", "1.0.2-rc.1",    "1.0.2",            "1.1.0-beta.1",
      "1.1.0",        "2.0.0",
  };
  // Compares neighbours only, so a new entry must be put at its exact place in the list.
  // "1.0.2-beta.2" before "1.0.2-beta.11" fails if numbers are ordered as text.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(parse_version(ascending[i]), parse_version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(parse_version(ascending[i + 1]), parse_version(ascending[i]));
  }
  // Equality has to agree with the order: a leading "v", build metadata and leading zeros in a
  // numeric identifier make no difference.
  EXPECT_EQ(parse_version("v1.0.2"), parse_version("1.0.2+build.9"));
  EXPECT_EQ(parse_version("1.0.2-beta.01"), parse_version("1.0.2-beta.1"));
  // Numeric identifiers longer than 64 bits still compare by value.
  EXPECT_LT(parse_version("1.0.0-99999999999999999999"), parse_version("1.0.0-100000000000000000000"));
}

TEST(ParseRfc3339, ReadsDatesWithTheirOffset) {
  struct Case {
    const char* text;
    bool ok;
    UpdateDate expected;
  };
  // The last two numbers are nanoseconds and the offset in seconds: "+02:30" is 2 * 3600 + 30 * 60
  // = 9000. February 29 passes in 2024 and fails in 2025, which is no leap year.
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", true, {2025, 3, 4, 5, 6, 7, 0, 0}},
      {"2025-03-04t05:06:07z", true, {2025, 3, 4, 5, 6, 7, 0, 0}},
      {"2025-03-04 05:06:07.5+02:30", true, {2025, 3, 4, 5, 6, 7, 500'000'000, 9000}},
      {"2024-02-29T23:59:59.123456789-08:00", true, {2024, 2, 29, 23, 59, 59, 123'456'789, -28800}},
      {"2025-02-29T00:00:00Z", false, {}},
      {"2025-13-01T00:00:00Z", false, {}},
      {"2025-03-04T24:00:00Z", false, {}},
      {"2025-03-04T05:06:07", false, {}},
      {"2025-03-04T05:06:07.Z", false, {}},
      {"2025-03-04T05:06:07.1234567890Z", false, {}},
      {"2025-03-04T05:06:07+0200", false, {}},
      {"2025-03-04", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto d = parse_rfc3339(c.text);
    // Ends the test on a mismatch, so a date missing after this line was meant to be refused and
    // has no fields to compare.
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (!d) continue;
    EXPECT_EQ(d->year, c.expected.year) << c.text;
    EXPECT_EQ(d->month, c.expected.month) << c.text;
    EXPECT_EQ(d->day, c.expected.day) << c.text;
    EXPECT_EQ(d->hour, c.expected.hour) << c.text;
    EXPECT_EQ(d->minute, c.expected.minute) << c.text;
    EXPECT_EQ(d->second, c.expected.second) << c.text;
    EXPECT_EQ(d->nanosecond, c.expected.nanosecond) << c.text;
    EXPECT_EQ(d->offset_seconds, c.expected.offset_seconds) << c.text;
  }
}

}  // namespace
}  // namespace hl::platform
