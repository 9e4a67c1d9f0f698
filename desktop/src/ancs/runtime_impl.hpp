/*
 * Lets a coroutine wait for a host operation or a channel item with a time limit. Both waits look
 * at the operation or channel itself after waking, not at what ended the wait.
 */
#pragma once

// Template bodies of ancs/runtime.hpp.

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hl::ancs {

template <class T>
asio::awaitable<platform::ble::Result<T>> await_platform(Runtime& rt, platform::ble::Op<T> op, int seconds) {
  if (!op) co_return std::unexpected(std::string("the operation could not be started"));
  auto timer = std::make_shared<asio::steady_timer>(rt.io());
  timer->expires_after(rt.scaled(seconds));
  // The completion only wakes this task; the result is fetched here.
  op->on_completed([timer, &io = rt.io()] { asio::post(io, [timer] { timer->cancel(); }); });
  // A completion just after this check isn't missed: its cancel is posted, and runs only once this
  // coroutine has suspended.
  if (!op->completed()) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (op->completed()) co_return op->result();
  op->cancel();
  co_return std::unexpected("timed out after " + std::to_string(seconds) + "s");
}

template <class T>
asio::awaitable<Received<T>> receive_until(Runtime& rt, typename Channel<T>::Receiver& channel,
                                           Clock::time_point deadline) {
  for (;;) {
    // Tried before the deadline, so an item already there is returned even when time is up. The
    // loop absorbs wake-ups meant for another channel.
    auto got = channel.try_recv();
    if (std::holds_alternative<T>(got)) co_return Received<T>{std::move(std::get<T>(got))};
    if (std::holds_alternative<ChannelClosed>(got)) co_return Received<T>{ChannelClosed{}};
    if (Clock::now() >= deadline) co_return Received<T>{std::monostate{}};
    co_await rt.wait_for_news(deadline);
  }
}

}  // namespace hl::ancs
