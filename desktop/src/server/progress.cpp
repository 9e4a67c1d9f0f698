/*
 * Keeps one entry per connection id; an entry leaves through forget, or through sweep, which also
 * closes the connection.
 */
#include "server/progress.hpp"

#include <algorithm>
#include <vector>

namespace hl::server {

std::shared_ptr<ProgressWatch::Stamp> ProgressWatch::watch(Id id, std::function<void()> close, Clock::time_point now) {
  auto stamp = std::make_shared<Stamp>(now);
  std::lock_guard lock(mutex_);
  entries_[id] = Entry{stamp, std::move(close)};
  return stamp;
}

void ProgressWatch::forget(Id id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t ProgressWatch::sweep(Clock::time_point now) {
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The larger limit wins: with a 30 s deadline, an allowance of 0 gives 30 s and one of 120 s
      // gives 120 s.
      if (now - it->second.stamp->at() >= std::max(deadline_, it->second.stamp->allowed())) {
        closing.push_back(std::move(it->second.close));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The entries are already gone and the lock is free, so a close may call forget without
  // deadlock.
  for (auto& close : closing)
    if (close) close();
  return closing.size();
}

std::size_t ProgressWatch::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace hl::server
