#pragma once

// A process-wide value behind its own mutex, created on first use. The lock is
// held only while a value is copied in or out (or while `update` runs its short
// function); never across file or network I/O.

#include <mutex>
#include <utility>

namespace hl {

template <class T>
class Global {
 public:
  Global() = default;
  explicit Global(T initial) : value_(std::move(initial)) {}
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value and returns the one it held.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // Runs fn(T&) under the lock and returns what it returns. Keep fn short.
  template <class Fn>
  decltype(auto) update(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace hl
