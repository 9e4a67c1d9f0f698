/*
 * Drives the progress watch with made-up time points, so nothing sleeps: each connection's close
 * callback appends its name to one shared vector, and each sweep must return how many it closed at
 * the time it is given.
 */
#include "server/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl::server {
namespace {

using namespace std::chrono_literals;

TEST(ProgressWatch, ClosesWhatHasNotMovedForTheDeadline) {
  ProgressWatch watch(60s);
  const auto t0 = ProgressWatch::Clock::time_point{} + 1000s;
  std::vector<std::string> closed;
  auto quiet = watch.watch(1, [&] { closed.push_back("quiet"); }, t0);
  auto busy = watch.watch(2, [&] { closed.push_back("busy"); }, t0);
  auto paused = watch.watch(3, [&] { closed.push_back("paused"); }, t0);
  paused->allow_silence(600s);

  // Moves the deadline of this one from t0 + 60 s to t0 + 50 s + 60 s = t0 + 110 s, so the sweeps
  // at 109 s and 110 s fall on either side of it.
  busy->touch(t0 + 50s);
  EXPECT_EQ(watch.sweep(t0 + 59s), 0u);
  EXPECT_EQ(watch.sweep(t0 + 60s), 1u);
  EXPECT_EQ(closed, (std::vector<std::string>{"quiet"}));
  EXPECT_EQ(watch.sweep(t0 + 109s), 0u) << "a byte 50 s in gives another minute";
  EXPECT_EQ(watch.sweep(t0 + 110s), 1u);
  EXPECT_EQ(closed.back(), "busy");
  EXPECT_EQ(watch.sweep(t0 + 599s), 0u) << "a connection allowed a longer silence keeps it";
  paused->allow_silence(0ms);  // back to the watch's own deadline
  EXPECT_EQ(watch.sweep(t0 + 599s), 1u);
  EXPECT_EQ(closed.back(), "paused");
  EXPECT_EQ(watch.size(), 0u);
  EXPECT_EQ(watch.sweep(t0 + 2000s), 0u) << "each is closed once";

  auto ended = watch.watch(4, [&] { closed.push_back("ended"); }, t0);
  watch.forget(4);
  EXPECT_EQ(watch.sweep(t0 + 2000s), 0u) << "an ended connection is not closed again";
}

}  // namespace
}  // namespace hl::server
