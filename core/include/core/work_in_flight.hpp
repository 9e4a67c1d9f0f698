#pragma once

// Work that quitting waits for (a received file being put in place): each
// piece holds a Token for as long as it runs, and wait_idle waits, until a
// deadline at most, for the moment none is held. A piece that starts while
// someone waits is waited for too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace hl {

class WorkInFlight {
 public:
  using Clock = std::chrono::steady_clock;

  // Held by one piece of work from its start to its end.
  class [[nodiscard]] Token {
   public:
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    friend class WorkInFlight;
    explicit Token(WorkInFlight& owner);
    WorkInFlight& owner_;
  };

  Token enter() { return Token(*this); }
  // True once no token is held; false when `deadline` came first.
  bool wait_idle(Clock::time_point deadline);

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable idle_;
  std::size_t held_ = 0;
};

}  // namespace hl
