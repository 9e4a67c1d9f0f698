/*
 * Runs a function to its end on a new thread with a stack size the caller picks, while the calling
 * thread waits. False means the function never ran.
 */
#include "platform/threads.hpp"

#include <pthread.h>

#include <string>

namespace hl::platform {
namespace {

struct Job {
  const std::function<void()>* fn;
  std::string name;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Linux keeps 15 characters of a thread's name.
  (void)pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  (*job->fn)();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  Job job{&fn, std::string(name)};
  pthread_t thread{};
  ok = ok && pthread_create(&thread, &attr, &trampoline, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  // The join keeps `job`, and through it `fn`, alive on this stack while the trampoline reads
  // them.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace hl::platform
