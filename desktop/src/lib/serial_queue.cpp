/*
 * Runs posted jobs one at a time on a detached thread that shares ownership of the state with the
 * queue object, so that a job still running when the queue is destroyed keeps the state it needs.
 * Posts change the waiting list under one mutex and signal one condition variable, on which the
 * worker, drain and wait_quiet all wait. The worker takes the first due entry, runs it unlocked,
 * then removes its number from the outstanding set, which drain watches.
 */
#include "lib/serial_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "lib/threads.hpp"

namespace hl {

struct SerialQueue::State {
  struct Entry {
    std::uint64_t seq = 0;
    std::optional<std::string> key;  // a latest-only job
    Clock::time_point not_before{};
    Job job;
  };

  explicit State(std::string n) : name(std::move(n)) {}

  const std::string name;
  std::mutex m;
  std::condition_variable changed;
  std::list<Entry> waiting;                                        // guarded by m
  // List iterators stay valid while other entries come and go, so they can be kept here; a keyed
  // entry must leave both containers together.
  std::map<std::string, std::list<Entry>::iterator, std::less<>> by_key;  // guarded by m
  std::set<std::uint64_t> outstanding;  // seqs waiting or running; guarded by m
  std::uint64_t next_seq = 0;           // guarded by m
  bool running = false;                 // a job runs now; guarded by m
  bool started = false;                 // the thread is there; guarded by m
  bool closed = false;                  // guarded by m

  // Under m.
  bool quiet(Clock::time_point now) const {
    return !running && std::none_of(waiting.begin(), waiting.end(), [&](const Entry& e) { return e.not_before <= now; });
  }

  // Under m: starts the thread unless it runs.
  void start(const std::shared_ptr<State>& self) {
    if (started || closed) return;
    auto spawned = try_spawn_detached(name, [self] { self->run(); });
    started = spawned.has_value();
    // One line on standard error; the logging module sits above this one.
    if (!spawned)
      std::fprintf(stderr, "❌ spawning the %s thread failed: %s (its jobs wait for the next one)\n", name.c_str(),
                   spawned.error().c_str());
  }

  void run() {
    std::unique_lock lock(m);
    while (!closed) {
      const auto now = Clock::now();
      // The list is in post order, so the first match is the oldest due job; paused ones before it
      // are passed over.
      auto due = std::find_if(waiting.begin(), waiting.end(), [&](const Entry& e) { return e.not_before <= now; });
      if (due == waiting.end()) {
        changed.notify_all();  // quiet now
        if (waiting.empty()) {
          changed.wait(lock);
        } else {
          auto earliest = std::min_element(waiting.begin(), waiting.end(), [](const Entry& a, const Entry& b) {
                            return a.not_before < b.not_before;
                          })->not_before;
          // A post wakes this wait early, and the loop then chooses afresh, since the new job may
          // be due sooner.
          changed.wait_until(lock, earliest);
        }
        continue;
      }
      Entry entry = std::move(*due);
      // Once the key is gone, a post_latest during the run adds a new entry instead of changing
      // this one.
      if (entry.key) by_key.erase(*entry.key);
      waiting.erase(due);
      running = true;
      lock.unlock();
      run_guarded("a job of the " + name + " queue", entry.job);
      entry.job = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      running = false;
      outstanding.erase(entry.seq);
      changed.notify_all();
    }
  }
};

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

SerialQueue::~SerialQueue() {
  std::lock_guard lock(state_->m);
  state_->closed = true;
  state_->waiting.clear();
  state_->by_key.clear();
  state_->changed.notify_all();
}

void SerialQueue::post(Job job) {
  State& s = *state_;
  std::lock_guard lock(s.m);
  const std::uint64_t seq = s.next_seq++;
  s.waiting.push_back({seq, std::nullopt, {}, std::move(job)});
  s.outstanding.insert(seq);
  s.start(state_);
  s.changed.notify_all();
}

void SerialQueue::post_latest(std::string_view key, Job job, Clock::time_point not_before) {
  State& s = *state_;
  std::lock_guard lock(s.m);
  if (auto found = s.by_key.find(key); found != s.by_key.end()) {
    // The entry keeps its number as well as its place, so a drain already waiting for the old job
    // now waits for this one.
    found->second->job = std::move(job);
    found->second->not_before = not_before;
  } else {
    const std::uint64_t seq = s.next_seq++;
    s.waiting.push_back({seq, std::string(key), not_before, std::move(job)});
    s.by_key.emplace(std::string(key), std::prev(s.waiting.end()));
    s.outstanding.insert(seq);
  }
  s.start(state_);
  s.changed.notify_all();
}

bool SerialQueue::drain(std::optional<std::chrono::milliseconds> limit) {
  State& s = *state_;
  std::unique_lock lock(s.m);
  // Numbers from here on belong to later posts and do not prolong the wait: with next_seq 3 and
  // outstanding {1, 4}, drain returns once 1 is gone, as 4 >= 3.
  const std::uint64_t until = s.next_seq;
  auto done = [&] { return s.outstanding.empty() || *s.outstanding.begin() >= until; };
  if (!limit) {
    s.changed.wait(lock, done);
    return true;
  }
  return s.changed.wait_for(lock, *limit, done);
}

bool SerialQueue::wait_quiet(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.m);
  return s.changed.wait_for(lock, limit, [&] { return s.quiet(Clock::now()); });
}

}  // namespace hl
