#pragma once

// An ordered single-worker queue: jobs run one at a time on one thread of the
// queue's own, in the order they were posted, off the callers' threads. What
// a job throws ends that job only, with one line on standard error
// ("❌ a job of the <name> queue stopped: …"); the jobs after it still run.
//
// Besides plain jobs the queue keeps "latest only" jobs: one waiting job per
// key, which a newer job under that key replaces in its place, optionally not
// run before a given time (a retry's pause). Jobs posted after one that is
// not due yet run meanwhile, so a pause holds up only its own key. How long a
// pause lasts is the caller's choice.
//
// The thread starts with the first job and ends with the queue (a queue kept
// for the life of the process keeps it until the process ends). When the
// system refuses the thread, the jobs wait and the next post tries again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hl {

class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  // `name` names the thread and the line a throwing job leaves.
  explicit SerialQueue(std::string name);
  // Jobs still waiting are dropped; a job that runs finishes on its thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job);
  // Replaces the job waiting under `key` (keeping its place), else joins the
  // end; not run before `not_before`. A job under `key` that runs already is
  // not touched: the new one runs after it.
  void post_latest(std::string_view key, Job job, Clock::time_point not_before = {});

  // Waits until every job posted before the call has run or was replaced;
  // without a limit for as long as that takes, else false when `limit` passed
  // first (the quit path's bounded wait).
  bool drain(std::optional<std::chrono::milliseconds> limit);
  // Waits until no job runs and none is due (what waits is paused); false when
  // `limit` passed first.
  bool wait_quiet(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hl
