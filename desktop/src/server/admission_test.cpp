#include "server/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl::server {
namespace {

struct Dropped {
  std::vector<std::string> names;
  std::function<void()> of(std::string name) {
    return [this, name] { names.push_back(name); };
  }
};

TEST(ConnectionTable, MakesRoomByDroppingTheOldestConnectionWithoutAHeader) {
  ConnectionTable table({.total = 3, .per_address = 3});
  Dropped dropped;
  auto a = table.admit("10.0.0.9", dropped.of("a"));
  auto b = table.admit("10.0.0.9", dropped.of("b"));
  auto c = table.admit("10.0.0.9", dropped.of("c"));
  ASSERT_TRUE(a && b && c);
  table.header_received(*a);  // a has sent a request: it keeps its place

  auto d = table.admit("10.0.0.7", dropped.of("d"));
  ASSERT_TRUE(d);
  EXPECT_EQ(dropped.names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(table.size(), 3u);
  table.release(*b);  // the dropped connection ends later: no second release
  EXPECT_EQ(table.size(), 3u);

  table.header_received(*c);
  table.header_received(*d);
  EXPECT_FALSE(table.admit("10.0.0.7", dropped.of("e")));  // everyone has a header: refused
  table.release(*a);
  EXPECT_TRUE(table.admit("10.0.0.7", dropped.of("f")));
}

TEST(ConnectionTable, OneAddressCannotTakeEveryPlace) {
  ConnectionTable table({.total = 4, .per_address = 2});
  Dropped dropped;
  auto x1 = table.admit("10.0.0.9", dropped.of("x1"));
  auto x2 = table.admit("10.0.0.9", dropped.of("x2"));
  ASSERT_TRUE(x1 && x2);
  // A third from the same address takes its own oldest place, not another's.
  auto phone = table.admit("10.0.0.2", dropped.of("phone"));
  auto x3 = table.admit("10.0.0.9", dropped.of("x3"));
  ASSERT_TRUE(phone && x3);
  EXPECT_EQ(dropped.names, (std::vector<std::string>{"x1"}));
  EXPECT_EQ(table.size_of("10.0.0.9"), 2u);
  table.header_received(*x2);
  table.header_received(*x3);
  EXPECT_FALSE(table.admit("10.0.0.9", dropped.of("x4")));  // full, and none of its own to drop
  EXPECT_TRUE(table.admit("10.0.0.3", dropped.of("other")));  // the others' share is still there
  EXPECT_EQ(dropped.names, (std::vector<std::string>{"x1"}));
}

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
