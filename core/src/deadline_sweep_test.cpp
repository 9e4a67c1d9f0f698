/*
 * Tests the sweep with made-up times instead of a real clock: seconds are added to t0 and passed
 * in, so a deadline of a minute passes at once. The rules are covered by a table of step lists,
 * which play() runs on one connection under kRules. Where forget() meets a running close, real
 * threads are used, with promises to fix the order in which they proceed.
 */
#include "core/deadline_sweep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace hl {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineSweep::Clock;
using Reason = DeadlineSweep::Reason;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

const DeadlineSweep::Rules kRules{.header = 10s, .idle = 60s, .floor_bytes = 1000, .floor_interval = 30s};

// One connection under kRules: what it does, when the sweeps run, and when
// (and why) it is closed.
struct Step {
  std::chrono::milliseconds at;  // from the accept
  enum { sweep, header, move, silence, prove_within, proved } what;
  std::uint64_t value = 0;  // bytes moved, or the silence allowed in ms
};

struct Outcome {
  std::optional<std::chrono::milliseconds> closed_at;
  std::optional<Reason> reason;
};

// Runs the steps in list order on a connection accepted at t0. The close callback reads now, so
// now is set before each step: a close made by the sweep at 32 s is recorded as 32 s. Steps after
// a close still run, so a second close would be noticed.
Outcome play(const std::vector<Step>& steps) {
  DeadlineSweep sweep(kRules);
  Outcome out;
  std::chrono::milliseconds now{0};
  auto stamp = sweep.watch(1, [&](Reason r) {
    EXPECT_FALSE(out.reason) << "closed twice";
    out.reason = r;
    out.closed_at = now;
  }, t0);
  for (const auto& s : steps) {
    now = s.at;
    switch (s.what) {
      case Step::sweep: sweep.sweep(t0 + s.at); break;
      case Step::header: stamp->header_received(t0 + s.at); break;
      case Step::move: stamp->moved(s.value, t0 + s.at); break;
      case Step::silence: stamp->allow_silence(std::chrono::milliseconds(s.value)); break;
      case Step::prove_within: stamp->expect_proof_within(std::chrono::milliseconds(s.value), t0 + s.at); break;
      case Step::proved: stamp->proved(); break;
    }
  }
  return out;
}

TEST(DeadlineSweep, ClosesWhatBreaksARuleAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<Reason> reason;
    std::chrono::milliseconds closed_at{0};
  };
  // The floor's window opens at the first sweep after the header, not at the header. With steady
  // bytes it opens at 2 s, 1600 bytes have moved by 33 s, and the next window ends at 63 s with
  // 1200. The stalled stream also starts at 2 s, so 31 s is a second early and 32 s closes it.
  // After the pause a window opens at 101 s and fails at 131 s. The proven stream moves exactly
  // 1000 bytes between 6 s and 40 s, which is enough.
  const Case cases[] = {
      {"no header within its deadline", {{9s, Step::sweep}, {10s, Step::sweep}}, Reason::no_header, 10s},
      {"a header in time, then steady bytes",
       {{1s, Step::header}, {2s, Step::sweep}, {20s, Step::move, 800}, {31s, Step::move, 800}, {33s, Step::sweep},
        {50s, Step::move, 1200}, {63s, Step::sweep}},
       std::nullopt},
      {"a byte every 20 s is stalled, though never silent",
       {{1s, Step::header}, {2s, Step::sweep}, {20s, Step::move, 1}, {21s, Step::sweep}, {31s, Step::sweep},
        {32s, Step::sweep}},
       Reason::too_slow, 32s},
      {"silent after the header for the idle deadline",
       {{1s, Step::header}, {61s, Step::sweep}}, Reason::idle, 61s},
      {"a paused stream rests longer and is not held to the floor",
       {{1s, Step::header}, {1s, Step::silence, 120'000}, {2s, Step::sweep}, {40s, Step::sweep}, {90s, Step::sweep},
        {100s, Step::move, 10}, {100s, Step::silence, 0}, {101s, Step::sweep}, {125s, Step::sweep},
        {131s, Step::sweep}, {220s, Step::sweep}},
       Reason::too_slow, 131s},
      {"a header, moving bytes, no proof in the time given",
       {{1s, Step::header}, {1s, Step::prove_within, 5000}, {3s, Step::move, 5000}, {5s, Step::sweep},
        {6s, Step::sweep}},
       Reason::no_proof, 6s},
      {"proven in time: the other rules alone from then on",
       {{1s, Step::header}, {1s, Step::prove_within, 5000}, {4s, Step::move, 5000}, {4s, Step::proved},
        {6s, Step::sweep}, {20s, Step::move, 1000}, {40s, Step::sweep}},
       std::nullopt},
      {"a paused stream silent past what it is allowed",
       {{1s, Step::header}, {1s, Step::silence, 120'000}, {120s, Step::sweep}, {121s, Step::sweep}},
       Reason::idle, 121s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = play(c.steps);
    EXPECT_EQ(out.reason, c.reason);
    if (c.reason) {
      EXPECT_EQ(out.closed_at, c.closed_at);
    }
  }
}

TEST(DeadlineSweep, AConnectionMayAskForItsOwnHeaderDeadline) {
  DeadlineSweep sweep(kRules);
  std::vector<Reason> closed;
  std::string why;
  auto stamp = sweep.watch(1, [&](Reason r, const std::string& text) {
    closed.push_back(r);
    why = text;
  }, t0);
  // Takes the place of the 10 s in kRules. The sweep at exactly 3 s closes, since a limit counts
  // as broken once it is reached.
  stamp->expect_header_within(3s);
  EXPECT_EQ(sweep.sweep(t0 + 2s), 0u);
  EXPECT_EQ(sweep.sweep(t0 + 3s), 1u);
  EXPECT_EQ(closed, std::vector<Reason>{Reason::no_header});
  EXPECT_EQ(why, "no header within 3 s");
  // The test's own pointer keeps the stamp alive after the sweep has erased the entry.
  EXPECT_EQ(sweep.describe(Reason::no_header, stamp.get()), "no header within 3 s");
  EXPECT_EQ(sweep.size(), 0u);
  EXPECT_EQ(sweep.sweep(t0 + 100s), 0u);  // closed once
}

TEST(DeadlineSweep, AForgottenConnectionIsNeverClosed) {
  DeadlineSweep sweep(kRules);
  int closed = 0;
  sweep.watch(1, [&](Reason) { ++closed; }, t0);
  sweep.watch(2, [&](Reason) { ++closed; }, t0);
  sweep.forget(1);
  // Both were accepted at t0, so without forget() both would break the 10 s header limit here.
  EXPECT_EQ(sweep.sweep(t0 + 11s), 1u);
  EXPECT_EQ(closed, 1);
}

TEST(DeadlineSweep, AForgottenCloseNeverRunsAfterForgetReturned) {
  // Closes run after the sweep has unlocked its table: a connection forgotten
  // while the sweep closes another must not be closed afterwards.
  {
    DeadlineSweep sweep(kRules);
    std::promise<void> first_running, forgotten;
    std::atomic<bool> second_closed{false};
    sweep.watch(1, [&](Reason) {
      first_running.set_value();
      forgotten.get_future().wait();
    }, t0);
    sweep.watch(2, [&](Reason) { second_closed = true; }, t0);
    std::thread sweeper([&] { sweep.sweep(t0 + 11s); });
    // From here on both closes are queued and connection 1's holds up the sweeper, so forget(2)
    // has to withdraw a queued close, not a watched entry. If it waited for the running close the
    // test would hang, because forgotten is set only afterwards.
    first_running.get_future().wait();
    sweep.forget(2);  // does not wait for connection 1's close
    forgotten.set_value();
    sweeper.join();
    EXPECT_FALSE(second_closed);
  }
  // forget() of a connection whose close is running waits for it to end.
  {
    DeadlineSweep sweep(kRules);
    std::promise<void> running;
    std::atomic<bool> close_ended{false};
    sweep.watch(1, [&](Reason) {
      running.set_value();
      std::this_thread::sleep_for(100ms);
      close_ended = true;
    }, t0);
    std::thread sweeper([&] { sweep.sweep(t0 + 11s); });
    // Without this wait forget() could come before the sweep and just drop the entry, leaving
    // close_ended false.
    running.get_future().wait();
    sweep.forget(1);
    EXPECT_TRUE(close_ended) << "forget() returned while the close still ran";
    sweeper.join();
  }
  // A close that forgets its own connection (as it ends) returns.
  {
    DeadlineSweep sweep(kRules);
    int closed = 0;
    sweep.watch(1, [&](Reason) {
      // The mutex is free while a close runs, so this call can lock it; cancel() then recognises
      // its own thread and returns without waiting.
      sweep.forget(1);
      ++closed;
    }, t0);
    EXPECT_EQ(sweep.sweep(t0 + 11s), 1u);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(sweep.size(), 0u);
  }
}

TEST(DeadlineSweep, DescribesItsReasonsAndSweepsAFewTimesPerDeadline) {
  DeadlineSweep sweep(kRules);
  EXPECT_EQ(sweep.describe(Reason::no_header), "no header within 10 s");
  EXPECT_EQ(sweep.describe(Reason::idle), "nothing moved for 60 s");
  EXPECT_EQ(sweep.describe(Reason::too_slow), "fewer than 1000 bytes moved in 30 s");
  auto stamp = sweep.watch(9, [](Reason) {}, t0);
  stamp->expect_proof_within(4s, t0);
  EXPECT_EQ(sweep.describe(Reason::no_proof, stamp.get()), "no proof within 4 s");
  // A quarter of the 10 s header limit is 2500 ms, above the ceiling of 1000 ms.
  EXPECT_EQ(sweep.period(), 1000ms);
  EXPECT_EQ(DeadlineSweep({.idle = 400ms}).period(), 100ms);
  EXPECT_EQ(DeadlineSweep({.header = 20ms}).period(), 10ms);
  EXPECT_EQ(DeadlineSweep({}).period(), 1000ms);
  EXPECT_EQ(duration_text(400ms), "400 ms");
}

}  // namespace
}  // namespace hl
