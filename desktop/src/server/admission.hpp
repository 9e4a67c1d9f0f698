#pragma once

// Who may hold the LAN server's connections, before anyone has authenticated.
// A connection counts from its accept until it ends; until it has sent one
// complete request header it may be dropped to make room:
//   - one peer address holds at most `per_address` of the `total` places, so
//     the rest stay open to every other address (the paired phone);
//   - a new connection that finds no place takes the one of the oldest
//     connection still without a header (of its own address when it is the
//     address that is full), rather than being refused; only when every
//     connection has sent a header is the new one refused.
// Dropping runs the dropped connection's callback, outside the table's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace hl::server {

class ConnectionTable {
 public:
  struct Limits {
    std::size_t total = 256;
    std::size_t per_address = 192;
  };
  using Id = std::uint64_t;

  explicit ConnectionTable(Limits limits) : limits_(limits) {}

  // A new connection from `address` (without its port): its id, or none when
  // it is refused. `drop` ends the connection; it may be called from another
  // thread once, at any time before release().
  std::optional<Id> admit(const std::string& address, std::function<void()> drop);
  // The connection has sent a complete request header: it keeps its place.
  void header_received(Id id);
  // The connection has ended (also after it was dropped).
  void release(Id id);

  std::size_t size() const;
  std::size_t size_of(const std::string& address) const;

 private:
  struct Entry {
    std::string address;
    bool has_header = false;
    std::function<void()> drop;
  };
  // The oldest connection without a header, of `address` when given.
  std::map<Id, Entry>::iterator oldest_headerless(const std::string* address);
  void forget(std::map<Id, Entry>::iterator it);

  const Limits limits_;
  mutable std::mutex mutex_;  // guards everything below; never held while a drop runs
  Id next_ = 1;
  std::map<Id, Entry> entries_;  // ids grow with time: the first is the oldest
  std::map<std::string, std::size_t> per_address_;
};

// The request bodies held in memory at once, across every connection. A body
// is reserved whole before it is read; one that does not fit is refused
// without being read.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}

  class Hold {
   public:
    Hold() = default;
    Hold(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    void release() {
      if (budget_) budget_->give_back(bytes_);
      budget_ = nullptr;
    }
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // `bytes` held until the Hold ends, or none when they do not fit.
  std::optional<Hold> reserve(std::size_t bytes);
  std::size_t held() const;

 private:
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards held_
  std::size_t held_ = 0;
};

}  // namespace hl::server
