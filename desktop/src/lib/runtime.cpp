#include "lib/runtime.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/runtime_asio.hpp"

namespace hl {
namespace asio = boost::asio;

namespace {

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> pool;
  std::mutex mutex;  // guards start/stop and the creation of the pool
  // Work handed to the blocking pool before it exists waits here.
  std::vector<std::function<void()>> early_blocking;
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // never destroyed: detached threads may post late
  return *r;
}

// One line on standard error; the logging module sits above this one.
void say_stopped(const std::string& what, const char* why) {
  std::fprintf(stderr, "❌ %s stopped: %s\n", what.c_str(), why);
  std::fflush(stderr);
}

// The runtime's threads run on after a task that threw.
void run_io(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      say_stopped("a task of the shared runtime", e.what());
    } catch (...) {
      say_stopped("a task of the shared runtime", "an unknown error");
    }
  }
}

}  // namespace

void run_guarded(const std::string& what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    say_stopped(what, e.what());
  } catch (...) {
    say_stopped(what, "an unknown error");
  }
}

asio::io_context& shared_io() { return runtime().io; }

void start_runtime(std::size_t io_threads, std::size_t blocking_threads) {
  auto& r = runtime();
  std::lock_guard lock(r.mutex);
  if (r.pool) return;
  r.io.restart();
  r.work.emplace(asio::make_work_guard(r.io));
  r.pool = std::make_unique<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads);
  for (auto& fn : r.early_blocking) asio::post(*r.pool, std::move(fn));
  r.early_blocking.clear();
  for (std::size_t i = 0; i < (io_threads == 0 ? 1 : io_threads); ++i)
    r.threads.emplace_back([&io = r.io] { run_io(io); });
}

void stop_runtime(bool wait) {
  auto& r = runtime();
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(r.mutex);
    if (!r.pool) return;
    r.work.reset();
    r.io.stop();
    threads = std::move(r.threads);
    pool = std::move(r.pool);
  }
  pool->stop();
  if (!wait) {
    for (auto& t : threads) t.detach();
    (void)pool.release();  // its threads end with the process
    return;
  }
  for (auto& t : threads) t.join();
  pool->join();
}

void spawn_async(std::function<void()> fn) { asio::post(runtime().io, std::move(fn)); }

void spawn_blocking(std::function<void()> fn_in) {
  // The pool's threads end the process on an exception: each job catches its own.
  std::function<void()> fn = [fn = std::move(fn_in)] { run_guarded("a job of the blocking pool", fn); };
  auto& r = runtime();
  std::lock_guard lock(r.mutex);
  if (r.pool)
    asio::post(*r.pool, std::move(fn));
  else
    r.early_blocking.push_back(std::move(fn));
}

namespace {

// The fault-injection seam of start_thread: creations still to let through,
// then creations to refuse.
std::mutex THREAD_FAULTS;
std::size_t thread_starts_to_pass = 0;    // guarded by THREAD_FAULTS
std::size_t thread_starts_to_refuse = 0;  // guarded by THREAD_FAULTS

bool thread_start_refused() {
  std::lock_guard lock(THREAD_FAULTS);
  if (thread_starts_to_refuse == 0) return false;
  if (thread_starts_to_pass > 0) {
    --thread_starts_to_pass;
    return false;
  }
  --thread_starts_to_refuse;
  return true;
}

}  // namespace

void refuse_thread_starts(std::size_t succeed, std::size_t refuse) {
  std::lock_guard lock(THREAD_FAULTS);
  thread_starts_to_pass = succeed;
  thread_starts_to_refuse = refuse;
}

std::expected<std::thread, std::string> start_thread(std::function<void()> fn) {
  try {
    if (thread_start_refused()) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> try_spawn_detached(const std::string& name, std::function<void()> fn) {
  auto thread = start_thread([name, fn = std::move(fn)] { run_guarded("the " + name + " thread", fn); });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

void spawn_detached(const std::string& name, std::function<void()> fn) {
  // A refused thread is one piece of work not done, never the end of the program.
  if (auto started = try_spawn_detached(name, std::move(fn)); !started) {
    std::fprintf(stderr, "❌ spawning the %s thread failed: %s\n", name.c_str(), started.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace hl
