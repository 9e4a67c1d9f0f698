#pragma once

// A process-wide value behind a reader-writer lock, for values read far more
// often than written, or read by many at once. Same rules as Global<T>: the
// lock is held only while a value is copied in or out (or while `read` or
// `update` runs its short function); readers never wait for one another.

#include <cstdint>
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
    ++version_;
  }

  // Runs fn(T&) alone and returns what it returns. Keep fn short.
  template <class Fn>
  decltype(auto) update(Fn&& fn) {
    std::unique_lock lock(mutex_);
    ++version_;
    return std::forward<Fn>(fn)(value_);
  }

  // Runs fn(const T&) beside any other readers and returns what it returns.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  // The same, with the number of changes the value has had (each set or
  // update counts as one, whatever it did): a reader that reads a long value
  // in pieces, letting the lock go between them, knows by an equal number
  // that nothing changed in between.
  template <class Fn>
  decltype(auto) read_with_version(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(value_, version_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
  std::uint64_t version_ = 0;
};

}  // namespace hl
