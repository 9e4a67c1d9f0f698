/*
 * Checks order, replacement, pauses and thrown errors by having jobs write to a locked trace that
 * the test compares after a drain. Where a test needs a job to be still waiting or running, a gate
 * holds the worker, so the outcome does not hang on thread timing. The 30 s limits turn a stuck
 * queue into a failure, while the 20 ms ones are meant to run out.
 */
#include "lib/serial_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hl {
namespace {

using namespace std::chrono_literals;

// What the jobs of one test did, in order.
struct Trace {
  std::mutex m;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(m);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return steps;
  }
};

// A gate the first job waits at, so that later posts find it running.
struct Gate {
  std::promise<void> p;
  // A shared future can be copied, which a lambda kept in a std::function must allow for all it
  // captures.
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
};

TEST(SerialQueue, RunsJobsInOrderOffTheCallersThreadAndDrainsBoundedly) {
  SerialQueue q("test order");
  Trace t;
  Gate gate;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  q.post([&, f = gate.f] {
    f.wait();
    elsewhere = std::this_thread::get_id() != caller;
    t.add("1");
  });
  for (int i = 2; i <= 4; ++i) q.post([&t, i] { t.add(std::to_string(i)); });
  EXPECT_FALSE(q.drain(20ms)) << "the first job still waits";
  gate.open();
  EXPECT_TRUE(q.drain(30s));
  EXPECT_EQ(t.get(), (std::vector<std::string>{"1", "2", "3", "4"}));
  // The worker wrote this plain bool without a lock of its own; the queue's mutex, taken after the
  // job and again by drain, orders that write before this read.
  EXPECT_TRUE(elsewhere);
}

TEST(SerialQueue, AThrowingJobIsLoggedAndTheJobsAfterItRun) {
  struct Case {
    const char* what;
    std::function<void()> job;
    std::string line;
  };
  const Case cases[] = {
      {"an exception", [] { throw std::runtime_error("row refused"); }, "❌ a job of the test throw queue stopped: row refused\n"},
      {"anything else", [] { throw 42; }, "❌ a job of the test throw queue stopped: an unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SerialQueue q("test throw");
    Trace t;
    ::testing::internal::CaptureStderr();
    q.post([&t] { t.add("before"); });
    q.post(c.job);
    q.post([&t] { t.add("after"); });
    const bool drained = q.drain(30s);
    // The error line is written before the job leaves the outstanding set, so after a full drain
    // the captured text is complete.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(drained);
    EXPECT_EQ(t.get(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(err, c.line);
  }
}

TEST(SerialQueue, ALatestJobReplacesTheOneWaitingInItsPlace) {
  SerialQueue q("test latest");
  Trace t;
  Gate gate;
  q.post([&t, f = gate.f] {
    f.wait();
    t.add("first");
  });
  q.post_latest("phase", [&t] { t.add("phase a"); });
  q.post([&t] { t.add("plain"); });
  q.post_latest("phase", [&t] { t.add("phase b"); });
  q.post_latest("other", [&t] { t.add("other"); });
  gate.open();
  ASSERT_TRUE(q.drain(30s));
  // "phase b" comes before "plain" although it was posted later, because it took over the place of
  // "phase a".
  EXPECT_EQ(t.get(), (std::vector<std::string>{"first", "phase b", "plain", "other"}));

  // A latest job that runs already is left alone: the newer one follows it.
  Gate running;
  std::promise<void> started;
  q.post_latest("phase", [&, f = running.f] {
    started.set_value();
    f.wait();
    t.add("phase c");
  });
  // Without this wait the worker might not have taken "phase c" yet, and the next post would
  // replace it.
  started.get_future().wait();
  q.post_latest("phase", [&t] { t.add("phase d"); });
  running.open();
  ASSERT_TRUE(q.drain(30s));
  EXPECT_EQ(t.get().back(), "phase d");
  // Four steps from the first half, then "phase c" and "phase d".
  EXPECT_EQ(t.get().size(), 6u);
}

TEST(SerialQueue, APausedJobHoldsUpOnlyItself) {
  SerialQueue q("test pause");
  Trace t;
  q.post_latest("retry", [&t] { t.add("retry"); }, SerialQueue::Clock::now() + 1h);
  q.post([&t] { t.add("plain"); });
  EXPECT_TRUE(q.wait_quiet(30s)) << "what waits is paused";
  EXPECT_EQ(t.get(), (std::vector<std::string>{"plain"}));
  // The paused job has number 0, below the 2 at which this drain stops looking, so it stays
  // outstanding.
  EXPECT_FALSE(q.drain(20ms)) << "the paused job was posted before";
  // Its pause ended early: posted again under its key, it runs at once.
  q.post_latest("retry", [&t] { t.add("retry now"); });
  EXPECT_TRUE(q.drain(30s));
  EXPECT_EQ(t.get(), (std::vector<std::string>{"plain", "retry now"}));
}

}  // namespace
}  // namespace hl
