#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include "testing/latch.hpp"

namespace hl {
namespace {

using test_support::Latch;

TEST(Runtime, RunsTasksAndBlockingWorkIncludingWorkPostedBeforeStart) {
  Latch latch(3);
  spawn_blocking([&] { latch.done(); });  // before start: waits for the pool
  start_runtime(2, 2);
  spawn_async([&] { latch.done(); });
  spawn_blocking([&] { latch.done(); });
  latch.wait();
  stop_runtime();
  stop_runtime();  // a second stop does nothing
}

}  // namespace
}  // namespace hl
