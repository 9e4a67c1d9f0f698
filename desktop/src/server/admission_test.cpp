#include "server/admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hl::server {
namespace {

using Share = BodyBudget::Share;

TEST(BodyBudget, HoldsAtMostItsBytesGrowsAndGivesThemBack) {
  BodyBudget budget({.total = 100, .per_key = 100});
  auto a = budget.reserve("a", 60, Share::unproven);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve("a", 41, Share::unproven));
  {
    auto b = budget.reserve("a", 30, Share::unproven);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->grow(10));
    EXPECT_FALSE(b->grow(1)) << "a buffer grows only as far as the budget";
    EXPECT_EQ(b->bytes(), 40u);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 60u);
  BodyBudget::Hold moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.held(), 60u);
  moved = BodyBudget::Hold();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held_by("a"), 0u);
}

// The phone's share is taken only by requests that proved themselves before
// their bodies: bodies from its own address that proved nothing (a host
// behind the same NAT) hold that address's part of the rest, as another
// host's do, and the phone's proven requests still find their share.
TEST(BodyBudget, ThePhonesShareIsForProvenRequestsAlone) {
  BodyBudget budget({.total = 256, .per_key = 128});
  struct Step {
    const char* key;
    std::size_t bytes;
    Share share;
    bool fits;
  };
  const Step steps[] = {
      {"phone", 64, Share::unproven, true},  {"phone", 64, Share::unproven, true},
      {"phone", 1, Share::unproven, false},  // its address's part of the rest is full
      {"other", 1, Share::unproven, false},  // and with it the whole rest
      {"phone", 64, Share::phone, true},     {"phone", 64, Share::phone, true},
      {"phone", 1, Share::phone, false},  // the phone too holds no more than its share
  };
  std::vector<BodyBudget::Hold> held;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.bytes));
    auto hold = budget.reserve(s.key, s.bytes, s.share);
    EXPECT_EQ(hold.has_value(), s.fits);
    if (hold) held.push_back(std::move(*hold));
  }
  EXPECT_EQ(budget.held_by("phone"), 128u);
  EXPECT_EQ(budget.held(), 256u);
  held.erase(held.begin());  // one unproven body done: another host fits beside
  EXPECT_TRUE(budget.reserve("other", 64, Share::unproven));
  EXPECT_FALSE(budget.reserve("other", 65, Share::unproven));
}

}  // namespace
}  // namespace hl::server
