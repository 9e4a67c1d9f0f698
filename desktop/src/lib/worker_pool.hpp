#pragma once

// A fixed set of worker threads for blocking work that comes and goes, such
// as a connection served with blocking reads: a piece of work goes to an idle
// worker, and a new worker is started only when none is idle, up to the
// pool's size; workers stay for the next piece. So a listener that serves one
// connection after another creates its threads once, not one per connection,
// and a thread the system refuses is one refused piece of work, never the end
// of the pool or of its caller.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hl {

class WorkerPool {
 public:
  // `name` names the pool in the line a job's escaped exception prints.
  WorkerPool(std::string name, std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands job to a worker; the reason when none can take it: every worker is
  // busy and the pool is at its size, the system refused a new thread, or the
  // pool has stopped. A refused job is dropped unrun.
  std::expected<void, std::string> run(std::function<void()> job);
  // Refuses new jobs, waits for the running ones and joins the workers.
  void stop();

  std::size_t threads() const;

 private:
  void work();

  const std::string name_;
  const std::size_t max_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hl
