#pragma once

// The io_context of the shared asynchronous runtime, for code that co_spawns
// coroutines or needs timers on it. Include Boost.Asio yourself in the .cpp.

namespace boost::asio {
class io_context;
}

namespace hl {

boost::asio::io_context& shared_io();

}  // namespace hl
