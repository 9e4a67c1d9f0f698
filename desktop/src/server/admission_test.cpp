#include "server/admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hl::server {
namespace {

TEST(BodyBudget, HoldsAtMostItsBytesAndGivesThemBack) {
  BodyBudget budget({.total = 100, .per_key = 100});
  auto a = budget.reserve("a", 60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve("a", 41));
  {
    auto b = budget.reserve("a", 40);
    ASSERT_TRUE(b);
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

// Four bodies of 64 from one host, beside the phone: the host holds its own
// share, the phone's stays free for it.
TEST(BodyBudget, OneKeyHoldsItsShareAndThePhonesShareIsKept) {
  std::optional<std::string> phone = "phone";
  BodyBudget budget({.total = 256, .per_key = 128}, [&] { return phone; });
  struct Step {
    const char* key;
    std::size_t bytes;
    bool fits;
  };
  const Step steps[] = {
      {"other", 64, true},  {"other", 64, true},
      {"other", 64, false},  // its share is full
      {"third", 64, false},  // the others' part is full: the rest is the phone's
      {"phone", 64, true},  {"phone", 64, true},
      {"phone", 1, false},   // the phone too holds no more than its share
  };
  std::vector<BodyBudget::Hold> held;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.bytes));
    auto hold = budget.reserve(s.key, s.bytes);
    EXPECT_EQ(hold.has_value(), s.fits);
    if (hold) held.push_back(std::move(*hold));
  }
  EXPECT_EQ(budget.held_by("other"), 128u);
  EXPECT_EQ(budget.held_by("phone"), 128u);
  // Without a phone address no share is kept: another host may use it.
  held.pop_back();
  held.pop_back();
  phone.reset();
  EXPECT_TRUE(budget.reserve("third", 128));
}

}  // namespace
}  // namespace hl::server
