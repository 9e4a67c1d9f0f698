#include "server/admission.hpp"

#include <gtest/gtest.h>


namespace hl::server {
namespace {

TEST(BodyBudget, HoldsAtMostItsBytesAndGivesThemBack) {
  BodyBudget budget(100);
  auto a = budget.reserve(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve(41));
  {
    auto b = budget.reserve(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 60u);
  BodyBudget::Hold moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.held(), 60u);
  moved = BodyBudget::Hold();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace hl::server
