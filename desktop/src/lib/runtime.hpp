#pragma once

// The shared asynchronous runtime: one io_context run by a few threads, and its
// blocking pool for blocking platform, file and HTTP-client calls. Started once
// by start-up and stopped at shutdown. Code that needs the io_context itself
// includes lib/runtime_asio.hpp.

#include <cstddef>
#include <functional>

#include "lib/threads.hpp"  // spawn_detached, for the callers of the runtime

namespace hl {

// Starts the runtime threads and the blocking pool; a second call does nothing.
void start_runtime(std::size_t io_threads = 2, std::size_t blocking_threads = 4);

// Stops both; queued work is dropped. With `wait`, returns once running work
// has finished; without, returns at once and leaves running work to the end
// of the process (the program's shutdown, which must not hang on a stuck call).
void stop_runtime(bool wait = true);

// Runs fn as a task of the shared runtime / on its blocking pool. Work posted
// before start_runtime waits until the runtime starts. What fn throws ends fn
// only, with one line on standard error; the runtime serves on.
void spawn_async(std::function<void()> fn);
void spawn_blocking(std::function<void()> fn);

}  // namespace hl
