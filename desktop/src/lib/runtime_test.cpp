#include "lib/runtime.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/http_client.hpp"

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

TEST(Runtime, SharedHttpClientAnswersOnThePool) {
  start_runtime(1, 1);
  Latch latch(1);
  std::string error;
  SHARED_HTTP_CLIENT.send({.url = "http://127.0.0.1:1/", .timeout = std::chrono::milliseconds(2000)},
                          [&](auto result) {
                            if (!result) error = result.error();
                            latch.done();
                          });
  latch.wait();
  stop_runtime();
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace hl
