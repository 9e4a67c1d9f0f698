#pragma once

// Connections that must keep moving: one that has carried no byte in either
// direction for the deadline is closed. Each connection stamps its own
// progress (a plain atomic store, cheap enough for every read and write); one
// sweep now and then closes those whose stamp is too old. Without it a peer
// that vanished mid-stream (a phone leaving the Wi-Fi) would hold its place
// and its thread for good.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace hl::server {

class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // The time of a connection's last byte, either way, and the silence it is
  // allowed beyond the watch's deadline (a paused stream may rest longer).
  class Stamp {
   public:
    explicit Stamp(Clock::time_point at) : at_(at.time_since_epoch().count()) {}
    void touch(Clock::time_point at = Clock::now()) {
      at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }
    // The connection may stay silent for at least `limit` (0: the watch's own deadline).
    void allow_silence(std::chrono::milliseconds limit) { allowed_.store(limit.count(), std::memory_order_relaxed); }
    std::chrono::milliseconds allowed() const { return std::chrono::milliseconds(allowed_.load(std::memory_order_relaxed)); }

   private:
    std::atomic<Clock::rep> at_;
    std::atomic<std::chrono::milliseconds::rep> allowed_{0};
  };

  explicit ProgressWatch(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  std::chrono::milliseconds deadline() const { return deadline_; }

  // Watches connection `id` from `now`; `close` ends it, called at most once,
  // from the sweeping thread, outside the watch's lock.
  std::shared_ptr<Stamp> watch(Id id, std::function<void()> close, Clock::time_point now = Clock::now());
  // The connection has ended.
  void forget(Id id);
  // Closes every connection whose last byte is `deadline` (or the longer
  // silence it is allowed) or more before `now`; returns how many it closed.
  std::size_t sweep(Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<Stamp> stamp;
    std::function<void()> close;
  };
  const std::chrono::milliseconds deadline_;
  mutable std::mutex mutex_;  // guards entries_; never held while a close runs
  std::map<Id, Entry> entries_;
};

}  // namespace hl::server
