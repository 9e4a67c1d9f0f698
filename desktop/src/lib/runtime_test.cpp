#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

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

// Counts down when the thread that first touched it ends, after everything
// the thread's body did, its last line included.
struct AtThreadEnd {
  Latch* latch = nullptr;
  ~AtThreadEnd() {
    if (latch) latch->done();
  }
};

TEST(Runtime, WhatWorkThrowsEndsThatWorkOnlyWithOneLine) {
  // The system refusing a descriptor (an io_context's eventfd, a socket) or a
  // thread throws from deep inside a library call; the process must run on.
  const auto refused = [] { throw std::system_error(EMFILE, std::generic_category(), "eventfd_select_interrupter"); };
  start_runtime(1, 1);
  ::testing::internal::CaptureStderr();
  Latch after(3);
  spawn_async(refused);
  spawn_async([&] { after.done(); });
  spawn_blocking(refused);
  spawn_blocking([&] { after.done(); });
  ASSERT_TRUE(try_spawn_detached("probe", [&] {
    thread_local AtThreadEnd end;
    end.latch = &after;
    refused();
  }));
  after.wait();
  stop_runtime();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string why = std::system_error(EMFILE, std::generic_category(), "eventfd_select_interrupter").what();
  for (const std::string& line : {"❌ a task of the shared runtime stopped: " + why + "\n",
                                  "❌ a job of the blocking pool stopped: " + why + "\n",
                                  "❌ the probe thread stopped: " + why + "\n"})
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
}  // namespace hl
