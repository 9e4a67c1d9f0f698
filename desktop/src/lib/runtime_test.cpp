#include "lib/runtime.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>


namespace hl {
namespace {

// Waits until `count` calls of done() have happened.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  int left;
  explicit Latch(int n) : left(n) {}
  void done() {
    std::lock_guard l(m);
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return left == 0; });
  }
};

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
