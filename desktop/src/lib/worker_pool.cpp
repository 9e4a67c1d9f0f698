#include "lib/worker_pool.hpp"

#include <cstdio>

#include "lib/threads.hpp"

namespace hl {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { stop(); }

std::expected<void, std::string> WorkerPool::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::unexpected(std::string("the ") + name_ + " is stopping");
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return {};
  }
  if (threads_.size() >= max_)
    return std::unexpected("all " + std::to_string(max_) + " workers of the " + name_ + " are busy");
  auto thread = start_thread([this] { work(); });
  if (!thread) return std::unexpected("the system refused a thread: " + thread.error());
  threads_.push_back(std::move(*thread));
  ++idle_;  // the new worker counts as idle until it takes the job
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return {};
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // The lib module sits below logging: one line straight to standard error.
      std::fprintf(stderr, "❌ a job of the %s stopped: %s\n", name_.c_str(), e.what());
      std::fflush(stderr);
    } catch (...) {
      std::fprintf(stderr, "❌ a job of the %s stopped: an unknown error\n", name_.c_str());
      std::fflush(stderr);
    }
    job = nullptr;  // what the job held goes before the worker counts as idle
    lock.lock();
    ++idle_;
  }
}

}  // namespace hl
