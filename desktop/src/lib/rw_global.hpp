#pragma once

// A process-wide value behind a reader-writer lock, for values read far more
// often than written. Same rules as Global<T>: the lock is held only while a
// value is copied in or out.

#include <shared_mutex>
#include <utility>

namespace hl {

template <class T>
class RwGlobal {
 public:
  RwGlobal() = default;
  explicit RwGlobal(T initial) : value_(std::move(initial)) {}
  RwGlobal(const RwGlobal&) = delete;
  RwGlobal& operator=(const RwGlobal&) = delete;

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace hl
