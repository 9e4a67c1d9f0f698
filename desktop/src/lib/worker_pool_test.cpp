#include "lib/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "lib/threads.hpp"
#include "testing/latch.hpp"

namespace hl {
namespace {

using test_support::Latch;

// A worker counts as idle again only once its job has returned, a moment after
// the job said it was done; for that moment a job may find every worker busy.
std::expected<void, std::string> run_when_a_worker_is_free(WorkerPool& pool, const std::function<void()>& job) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto ran = pool.run(job);
    if (ran || std::chrono::steady_clock::now() > until) return ran;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WorkerPool, ReusesItsWorkersAndRefusesPastItsSize) {
  WorkerPool pool("test pool", 2);
  // One job after another: the workers are reused, never one per job.
  for (int i = 0; i < 20; ++i) {
    Latch done(1);
    ASSERT_TRUE(run_when_a_worker_is_free(pool, [&] { done.done(); }));
    done.wait();
  }
  EXPECT_LE(pool.threads(), 2u);
  // Two that block take both workers; a third finds none.
  Latch started(2), release(1);
  struct Releaser {  // a failed assertion must not leave a worker blocked on a latch that goes away
    Latch& latch;
    bool released = false;
    void now() {
      if (!std::exchange(released, true)) latch.done();
    }
    ~Releaser() { now(); }
  } releaser{release};
  auto blocking = [&] {
    started.done();
    release.wait();
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_when_a_worker_is_free(pool, blocking));
  started.wait();
  auto third = pool.run([] {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "all 2 workers of the test pool are busy");
  releaser.now();
  pool.stop();
  EXPECT_FALSE(pool.run([] {}));
}

TEST(WorkerPool, ARefusedThreadRefusesThatJobOnlyAndAThrowEndsThatJobOnly) {
  WorkerPool pool("test pool", 4);
  refuse_thread_starts(0, 1);
  std::atomic<int> ran{0};
  auto refused = pool.run([&] { ++ran; });
  refuse_thread_starts(0, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the system refused a thread: "), std::string::npos) << refused.error();
  ::testing::internal::CaptureStderr();
  Latch done(1);
  ASSERT_TRUE(pool.run([] { throw std::runtime_error("out of descriptors"); }));
  ASSERT_TRUE(pool.run([&] {
    ++ran;
    done.done();
  }));
  done.wait();
  pool.stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("❌ a job of the test pool stopped: out of descriptors\n"),
            std::string::npos);
}

TEST(SpawnDetached, ARefusedThreadIsLoggedAndTheProgramRunsOn) {
  ::testing::internal::CaptureStderr();
  refuse_thread_starts(1, 1);
  Latch first(1);
  spawn_detached("probe", [&] { first.done(); });  // the one let through
  spawn_detached("probe", [] { ADD_FAILURE() << "a refused thread ran"; });
  first.wait();
  Latch after(1);
  spawn_detached("probe", [&] { after.done(); });  // the refusal was one creation only
  after.wait();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ spawning the probe thread failed: pthread_create: Resource temporarily unavailable\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace hl
