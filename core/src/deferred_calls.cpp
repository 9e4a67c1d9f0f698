/*
 * Keeps calls by id until run() makes them with the caller's lock released, while cancel() hands
 * back a call not yet started or waits for one running on another thread.
 */
#include "core/deferred_calls.hpp"

#include <utility>

namespace hl {

void DeferredCalls::due(Id id, std::function<void()> call) {
  Call& c = calls_[id];
  // While the id's call is running, a new one is dropped.
  if (!c.running_on) c.fn = std::move(call);
}

void DeferredCalls::run(Lock& lock, std::span<const Id> ids) {
  for (const Id id : ids) {
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second.running_on) continue;  // let go meanwhile, or already running
    it->second.running_on = std::this_thread::get_id();
    std::function<void()> fn = std::move(it->second.fn);
    lock.unlock();
    if (fn) fn();
    fn = nullptr;  // what it holds goes outside the lock too
    lock.lock();
    calls_.erase(id);
    ended_.notify_all();
  }
}

std::function<void()> DeferredCalls::cancel(Lock& lock, Id id) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return {};
  if (!it->second.running_on) {
    std::function<void()> unrun = std::move(it->second.fn);
    calls_.erase(it);
    return unrun;
  }
  // Waiting here would deadlock: run() erases the entry only after this thread's call has
  // returned.
  if (*it->second.running_on == std::this_thread::get_id()) return {};
  ended_.wait(lock, [&] { return !calls_.contains(id); });
  return {};
}

}  // namespace hl
