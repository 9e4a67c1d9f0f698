#pragma once

// An unbounded multi-producer channel towards the one task of the
// notification-mirroring runtime. Sending never blocks and never fails for
// lack of room; it fails only once the receiver is gone. The receiver learns
// that the channel is closed when every sender is gone and nothing is left.
// Each send calls the channel's `notify`, which wakes the task (ancs/wakeup.hpp).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace hl::ancs {

struct ChannelClosed {};

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> notify;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!state_) return false;
      std::function<void()> notify;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        notify = state_->notify;
      }
      if (notify) notify();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      std::function<void()> notify;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) notify = state_->notify;
      }
      if (notify) notify();  // the receiver may now see the channel closed
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, nothing (std::monostate) when none waits, or ChannelClosed.
    std::variant<std::monostate, T, ChannelClosed> try_recv() {
      if (!state_) return ChannelClosed{};
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        return v;
      }
      if (state_->senders == 0) return ChannelClosed{};
      return std::monostate{};
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::function<void()> notify) {
    auto s = std::make_shared<State>();
    s->notify = std::move(notify);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace hl::ancs
