/*
 * Pins down which token texts, header values and device ids are accepted, by calling the functions
 * directly on literal inputs.
 */
#include "server/lan_token.hpp"

#include <gtest/gtest.h>

namespace hl::server {
namespace {

TEST(LanToken, ParsesTheFivePartForm) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t ts = 0;
    std::uint64_t seq = 0;
  };
  // A plus sign and leading zeros are accepted in both numbers, a minus only in ts. The two long
  // rejected numbers are 2^63 and 2^64, each one past its type's maximum.
  const std::vector<Case> cases = {
      {"hl1.bm9uY2U=.Y2lwaGVy.1700000000000.7", true, 1700000000000, 7},
      {"hl1.n.c.-5.+3", true, -5, 3},
      {"hl1.n.c.+0012.0007", true, 12, 7},
      {"hl1...1.2", true, 1, 2},  // empty nonce and ciphertext: opening fails later
      {"hl1.n.c.1.2.3", false},   // a sixth part
      {"HL1.n.c.1.2", false},
      {"hl2.n.c.1.2", false},
      {"hl1.n.c.12a.2", false},
      {"hl1.n.c.1.-2", false},
      {"hl1.n.c.1", false},
      {"hl1.n.c..2", false},
      {"hl1.n.c.9223372036854775808.2", false},
      {"hl1.n.c.1.18446744073709551616", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_lan_token(c.text);
    // An ASSERT ends the test on a mismatch, before an empty e could be dereferenced below.
    ASSERT_EQ(e.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e->ts, c.ts);
    EXPECT_EQ(e->seq, c.seq);
  }
  auto e = parse_lan_token("hl1.bm9uY2U=.Y2lwaGVy.1.2");
  EXPECT_EQ(e->n, "bm9uY2U=");
  EXPECT_EQ(e->c, "Y2lwaGVy");
}

TEST(LanToken, HeaderValueMustCarryThePrefix) {
  EXPECT_EQ(lan_token_from_header("hl1.a.b.1.2"), "hl1.a.b.1.2");
  // Only the prefix is checked, so a value that parse_lan_token would reject still passes.
  EXPECT_EQ(lan_token_from_header("hl1."), "hl1.");
  EXPECT_FALSE(lan_token_from_header("hl1"));
  EXPECT_FALSE(lan_token_from_header("Bearer hl1.a"));
  EXPECT_FALSE(lan_token_from_header(""));
}

TEST(LanToken, DeviceIds) {
  EXPECT_TRUE(valid_device_id("A1b2-C3"));
  EXPECT_TRUE(valid_device_id(std::string(64, 'a')));
  EXPECT_FALSE(valid_device_id(std::string(65, 'a')));
  EXPECT_FALSE(valid_device_id(""));
  EXPECT_FALSE(valid_device_id("a_b"));
  EXPECT_FALSE(valid_device_id("a b"));
  // Each byte of a non-ASCII letter falls outside the allowed ranges.
  EXPECT_FALSE(valid_device_id("é"));
}

}  // namespace
}  // namespace hl::server
