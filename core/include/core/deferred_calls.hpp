#pragma once

// Callbacks that a table (the admission table, the deadline sweep) takes out
// under its own lock and calls after unlocking, so that they may close
// sockets, log or call back into the table, while the table still keeps its
// promise that a callback never runs once its id has been let go (released,
// forgotten):
//   - a call not yet begun is skipped;
//   - a call running on another thread is waited for;
//   - a call that the letting-go thread is itself inside (a drop that
//     releases its own place) is left to finish: waiting there would never end.
// Two callbacks that let go of each other's ids on two threads at once would
// wait for each other; none of the tables' callers does that.
//
// Every member runs with the table's lock held (the lock passed in); it is
// released only while a call runs.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace hl {

class DeferredCalls {
 public:
  using Id = std::uint64_t;
  using Lock = std::unique_lock<std::mutex>;

  // `call` is due for `id` (one call per id at a time; a second replaces a
  // first not yet begun).
  void due(Id id, std::function<void()> call);
  // Runs the due calls of `ids` in order, each with the lock released. The
  // lock is held again on return.
  void run(Lock& lock, std::span<const Id> ids);
  // `id` is let go: returns its call if it has not begun (for the caller to
  // destroy after unlocking), after waiting for one that runs on another thread.
  std::function<void()> cancel(Lock& lock, Id id);

 private:
  struct Call {
    std::function<void()> fn;
    std::optional<std::thread::id> running_on;
  };
  std::map<Id, Call> calls_;
  std::condition_variable ended_;  // a running call has ended
};

}  // namespace hl
