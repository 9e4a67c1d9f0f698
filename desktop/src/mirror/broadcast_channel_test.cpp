/*
 * Checks what a broadcast channel drops, counts and forgets.
 */
#include "mirror/broadcast_channel.hpp"

#include <gtest/gtest.h>

namespace hl {
namespace {

TEST(BroadcastChannel, DropsWithoutReceiverAndLagsOldest) {
  BroadcastChannel<int> ch(3);
  EXPECT_EQ(ch.send(1), 0u);  // nobody listens: dropped
  auto r = ch.subscribe();
  // Capacity is 3, so 5 pushes out 2 and 6 pushes out 3, leaving 4 to 6.
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(ch.send(i), 1u);
  EXPECT_EQ(r->take_lagged(), 2u);
  EXPECT_EQ(r->try_recv(), 4);
  EXPECT_EQ(r->try_recv(), 5);
  EXPECT_EQ(r->recv(), 6);
  EXPECT_EQ(r->try_recv(), std::nullopt);
  r.reset();
  EXPECT_EQ(ch.receiver_count(), 0u);
}

}  // namespace
}  // namespace hl
