#pragma once

// The channel from the mirror ingest to the viewer sockets (MIRROR_FRAMES).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace hl {

// A broadcast channel: every subscriber gets every value sent after it
// subscribed; a subscriber that falls more than `capacity` values behind loses
// the oldest ones (and is told how many). A value sent while nobody listens is
// dropped.
template <class T>
class BroadcastChannel {
 public:
  class Receiver {
   public:
    explicit Receiver(std::size_t capacity) : capacity_(capacity) {}

    // The next value, or none when nothing is waiting.
    std::optional<T> try_recv() {
      std::lock_guard lock(mutex_);
      return pop_locked();
    }

    // Waits for the next value; none once the channel is closed for this receiver.
    std::optional<T> recv() {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      return pop_locked();
    }

    // As recv, but gives up after `timeout` (none then too).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
      return pop_locked();
    }

    bool closed() const {
      std::lock_guard lock(mutex_);
      return closed_;
    }

    // Values lost since the last call because this receiver fell behind.
    std::size_t take_lagged() {
      std::lock_guard lock(mutex_);
      return std::exchange(lagged_, 0);
    }

    void close() {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      ready_.notify_all();
    }

   private:
    friend class BroadcastChannel;

    void push(const T& value) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (queue_.size() >= capacity_) {
          queue_.pop_front();
          ++lagged_;
        }
        queue_.push_back(value);
      }
      ready_.notify_one();
    }

    std::optional<T> pop_locked() {
      if (queue_.empty()) return std::nullopt;
      T v = std::move(queue_.front());
      queue_.pop_front();
      return v;
    }

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    std::size_t lagged_ = 0;
    bool closed_ = false;
  };

  explicit BroadcastChannel(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<Receiver> subscribe() {
    auto r = std::make_shared<Receiver>(capacity_);
    std::lock_guard lock(mutex_);
    receivers_.push_back(r);
    return r;
  }

  // Sends to every live receiver and returns how many got the value.
  std::size_t send(const T& value) {
    std::vector<std::shared_ptr<Receiver>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(receivers_, [](const std::weak_ptr<Receiver>& w) { return w.expired(); });
      for (auto& w : receivers_)
        if (auto r = w.lock()) live.push_back(std::move(r));
    }
    for (auto& r : live) r->push(value);
    return live.size();
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    std::erase_if(receivers_, [](const std::weak_ptr<Receiver>& w) { return w.expired(); });
    return receivers_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

}  // namespace hl
