/*
 * Queues messages from any number of senders for the worker under one mutex, and supplies the time
 * the worker runs by. Each Sender counts itself in senders_, so the channel closes by itself when
 * the last one is destroyed, and receive_for checks that count under the same lock as the queue.
 * The clock is reached through one atomic pointer, which goes back to the system's clock when
 * given null.
 */
#include "main/clock.hpp"

#include <atomic>
#include <thread>

namespace hl::helper {

WorkerChannel::Sender::Sender(std::shared_ptr<WorkerChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

// Copies go through the counting constructor, so each one's decrement in the destructor has its
// own increment.
WorkerChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

WorkerChannel::Sender::~Sender() {
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  // Wakes waiters even while other senders remain; the predicate in receive_for then puts them
  // back to sleep.
  channel_->cv_.notify_all();
}

bool WorkerChannel::Sender::send(WorkerMessage message) const {
  {
    std::lock_guard lock(channel_->mutex_);
    if (channel_->receiver_gone_) return false;
    channel_->queue_.push_back(std::move(message));
  }
  channel_->cv_.notify_all();
  return true;
}

std::pair<std::shared_ptr<WorkerChannel>, WorkerChannel::Sender> WorkerChannel::make() {
  auto channel = std::make_shared<WorkerChannel>();
  return {channel, Sender(channel)};
}

std::optional<WorkerMessage> WorkerChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WorkerMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

WorkerChannel::Receive WorkerChannel::receive_for(std::chrono::nanoseconds timeout, WorkerMessage& out) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; })) return Receive::timed_out;
  // Queued messages come before the closing: if the last sender left two, the next two calls
  // return message and the third returns closed.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Receive::message;
  }
  return Receive::closed;
}

bool WorkerChannel::closed() const {
  std::lock_guard lock(mutex_);
  return senders_ == 0;
}

void WorkerChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  // The flag and the clearing share one lock, so no send can leave a message behind in the emptied
  // queue.
  receiver_gone_ = true;
  queue_.clear();
}

namespace {

class SystemClock final : public HelperClock {
 public:
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_millis() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  WorkerChannel::Receive wait(WorkerChannel& channel, std::chrono::nanoseconds timeout, WorkerMessage& out) override {
    return channel.receive_for(timeout, out);
  }
};

SystemClock g_system_clock;
std::atomic<HelperClock*> g_clock{&g_system_clock};

}  // namespace

HelperClock& helper_clock() { return *g_clock.load(); }

void set_helper_clock_for_testing(HelperClock* clock) { g_clock.store(clock != nullptr ? clock : &g_system_clock); }

void touch_app_contact() {
  const MonoTime now = helper_clock().now();
  APP_CONTACT.update([&](std::optional<MonoTime>& contact) {
    if (contact) contact = now;
  });
}

}  // namespace hl::helper
