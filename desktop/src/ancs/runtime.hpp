#pragma once

// The single-threaded runtime of notification mirroring, as its coroutines
// see it: the io_context, the one wake-up of the mirroring task, the host's
// Bluetooth LE, and the time-outs. Internal to this module (it brings in
// Boost.Asio); the public entry points are in ancs/manager.hpp.

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ancs/channel.hpp"
#include "platform/ble.hpp"

namespace hl::ancs {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  // time_scale shortens every wait (tests); 1.0 keeps them as they are.
  Runtime(asio::io_context& io, std::shared_ptr<platform::ble::Host> host, double time_scale = 1.0);

  asio::io_context& io() { return io_; }
  platform::ble::Host& host() { return *host_; }
  std::mt19937& rng() { return rng_; }

  // A wait of `seconds`, as long as the time scale makes it.
  Clock::duration scaled(double seconds) const;

  // Called from any thread when something arrived for the task.
  void notify();
  std::function<void()> notifier();

  // Suspends until notify() or the deadline, whichever comes first (at once
  // when a notification came since the last wait).
  asio::awaitable<void> wait_for_news(Clock::time_point deadline);

  // Suspends for `seconds` (scaled), whatever arrives meanwhile.
  asio::awaitable<void> sleep(double seconds);

 private:
  asio::io_context& io_;
  std::shared_ptr<platform::ble::Host> host_;
  double time_scale_;
  std::mt19937 rng_;
  asio::steady_timer wake_;
  std::shared_ptr<std::atomic<bool>> news_ = std::make_shared<std::atomic<bool>>(false);
};

// Waits for a host operation for at most `seconds`; on time-out it is
// cancelled and the text is "timed out after <seconds>s".
template <class T>
asio::awaitable<platform::ble::Result<T>> await_platform(Runtime& rt, platform::ble::Op<T> op, int seconds);

// The next item of `channel`, or ChannelClosed, or none once the deadline passed.
template <class T>
struct Received {
  std::variant<std::monostate, T, ChannelClosed> item;  // monostate: the deadline passed
};
template <class T>
asio::awaitable<Received<T>> receive_until(Runtime& rt, typename Channel<T>::Receiver& channel,
                                           Clock::time_point deadline);

}  // namespace hl::ancs

#include "ancs/runtime_impl.hpp"
