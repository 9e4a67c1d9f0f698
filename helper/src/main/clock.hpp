#pragma once

// The helper's clocks and the channel from the control handler to the worker.
// Tests put a clock of their own in place, so that the worker's timing rules
// run without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/global.hpp"

namespace hl::helper {

using MonoTime = std::chrono::steady_clock::time_point;

// A message for the worker: a word ("lock", "unlock", "wake"), or the stop
// event when empty.
struct WorkerMessage {
  std::optional<std::string> word;
};

// The worker_events channel: unbounded, sends never block. The channel is
// closed for the receiver once every sender is gone.
class WorkerChannel {
 public:
  class Sender {
   public:
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False when the receiver has gone (the message is dropped).
    bool send(WorkerMessage message) const;

   private:
    friend class WorkerChannel;
    explicit Sender(std::shared_ptr<WorkerChannel> channel);
    std::shared_ptr<WorkerChannel> channel_;
  };

  enum class Receive : std::uint8_t { message, timed_out, closed };

  // A new channel and its first sender.
  static std::pair<std::shared_ptr<WorkerChannel>, Sender> make();

  // Takes a waiting message without waiting.
  std::optional<WorkerMessage> try_receive();
  // Waits up to `timeout` on the real clock.
  Receive receive_for(std::chrono::nanoseconds timeout, WorkerMessage& out);
  bool closed() const;
  // Called when the receiver goes away (later sends fail).
  void drop_receiver();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WorkerMessage> queue_;  // guarded by mutex_
  int senders_ = 0;                  // guarded by mutex_
  bool receiver_gone_ = false;       // guarded by mutex_
};

class HelperClock {
 public:
  virtual ~HelperClock() = default;
  virtual MonoTime now() = 0;
  // Wall clock, Unix milliseconds.
  virtual std::int64_t unix_millis() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // The worker's wait for its next event.
  virtual WorkerChannel::Receive wait(WorkerChannel& channel, std::chrono::nanoseconds timeout, WorkerMessage& out) = 0;
};

// The clock in use: the system's, unless a test put another in place.
HelperClock& helper_clock();
void set_helper_clock_for_testing(HelperClock* clock);  // nullptr: the system's again

// When the desktop program was last heard from (an accepted IPC request);
// empty until it first speaks.
inline Global<std::optional<MonoTime>> APP_CONTACT;

// Refreshes APP_CONTACT only when it is set.
void touch_app_contact();

}  // namespace hl::helper
