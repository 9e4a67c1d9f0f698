#include "core/work_in_flight.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace hl {
namespace {

using Clock = WorkInFlight::Clock;

// Waiting ends when the last piece does, or at the deadline while one runs.
TEST(WorkInFlight, WaitsUntilTheLastPieceEnds) {
  WorkInFlight work;
  EXPECT_TRUE(work.wait_idle(Clock::now())) << "nothing runs";
  std::promise<void> entered, release;
  std::thread piece([&, go = release.get_future()] {
    const auto token = work.enter();
    {
      const auto inner = work.enter();
    }
    entered.set_value();
    go.wait();
  });
  entered.get_future().wait();
  EXPECT_FALSE(work.wait_idle(Clock::now())) << "one of two pieces still runs";
  release.set_value();
  EXPECT_TRUE(work.wait_idle(Clock::now() + std::chrono::minutes(1)));
  piece.join();
}

}  // namespace
}  // namespace hl
