/*
 * Suspends the mirroring coroutine and wakes it when news arrives. notify() raises a flag and
 * cancels the shared timer, while wait_for_news() takes the flag first and otherwise waits on that
 * timer, so only one coroutine may wait there at a time.
 */
#include "ancs/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hl::ancs {

Runtime::Runtime(asio::io_context& io, std::shared_ptr<platform::ble::Host> host, double time_scale)
    : io_(io), host_(std::move(host)), time_scale_(time_scale), rng_(std::random_device{}()), wake_(io) {}

Clock::duration Runtime::scaled(double seconds) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * time_scale_));
}

void Runtime::notify() {
  news_->store(true);
  // Posted because the timer belongs to the io_context's thread. A waiter that found the flag down
  // has suspended before this runs, so the wake-up isn't lost.
  asio::post(io_, [this] { wake_.cancel(); });
}

std::function<void()> Runtime::notifier() {
  return [this] { notify(); };
}

asio::awaitable<void> Runtime::wait_for_news(Clock::time_point deadline) {
  if (news_->exchange(false)) co_return;
  wake_.expires_at(deadline);
  boost::system::error_code ec;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  news_->store(false);
}

asio::awaitable<void> Runtime::sleep(double seconds) {
  asio::steady_timer t(io_);
  t.expires_after(scaled(seconds));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace hl::ancs
