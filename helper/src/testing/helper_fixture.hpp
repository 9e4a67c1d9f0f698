#pragma once

// Shared pieces of the helper's tests: a fresh state folder and records for
// every test, the log's lines, and a clock that moves only when told to.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "main/clock.hpp"

namespace hl::helper::testing {

// The lines of helper.log without their "[<seconds>] " prefix.
std::vector<std::string> log_messages();
// A file's whole content; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// A monotonic clock that starts at an arbitrary point and a wall clock, both
// moved by advance() and by the worker's waits. Scripted messages reach the
// worker at their time during a wait.
class FakeClock final : public HelperClock {
 public:
  MonoTime now() override { return mono_; }
  std::int64_t unix_millis() override { return wall_ms_; }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  WorkerChannel::Receive wait(WorkerChannel& channel, std::chrono::nanoseconds timeout, WorkerMessage& out) override;

  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }
  // Delivers the message `after` from now, during a later wait.
  void schedule(std::chrono::nanoseconds after, WorkerMessage message);

  // Each wait's length, as the worker asked for it.
  std::vector<std::chrono::nanoseconds> waits;

 private:
  MonoTime mono_ = MonoTime(std::chrono::hours(1000));
  std::int64_t wall_ms_ = 1'765'000'000'000;
  std::deque<std::pair<MonoTime, WorkerMessage>> scheduled_;
};

// Every test starts with an empty state folder, empty records and the system
// clock; a FakeClock can be put in place with use_fake_clock().
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FakeClock& use_fake_clock();

  FakeClock clock_;
};

}  // namespace hl::helper::testing
