#include "core/work_in_flight.hpp"

namespace hl {

WorkInFlight::Token::Token(WorkInFlight& owner) : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  ++owner_.held_;
}

WorkInFlight::Token::~Token() {
  // Under the lock: a waiter that sees none held may end the owner at once.
  std::lock_guard lock(owner_.mutex_);
  if (--owner_.held_ == 0) owner_.idle_.notify_all();
}

bool WorkInFlight::wait_idle(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return held_ == 0; });
}

}  // namespace hl
