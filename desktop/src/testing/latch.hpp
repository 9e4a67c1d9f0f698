#pragma once

// Tests only: waits until `count` calls of done() have happened.

#include <condition_variable>
#include <mutex>

namespace hl::test_support {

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

}  // namespace hl::test_support
