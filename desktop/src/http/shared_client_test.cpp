#include "http/shared_client.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/runtime.hpp"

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
