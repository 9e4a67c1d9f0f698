#include "platform/signals.hpp"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

namespace hl::platform {
namespace {

// A caught signal is counted on a semaphore (sem_post is safe inside a signal
// handler) rather than blocked: a blocked mask would be inherited by every
// program started later, which then could not be stopped with SIGTERM. The
// program's own requests are posted on the same semaphore, their reasons kept
// in a queue beside it; a wake-up with no signal counted takes one from there.
sem_t g_requests;
std::atomic<int> g_signals_waiting{0};
std::atomic<int> g_last_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted inside a signal handler");

std::mutex g_own_mutex;  // guards g_own
std::deque<std::string> g_own;  // the reasons of the program's own requests, in order

void on_termination_signal(int sig) {
  g_last_signal.store(sig);
  g_signals_waiting.fetch_add(1);
  sem_post(&g_requests);
}

// Caught rather than ignored for the same reason: an ignored SIGPIPE would be
// inherited by programs started later, a handler is reset for them.
void on_broken_pipe(int) {}

}  // namespace

void hold_termination_requests() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  sem_init(&g_requests, 0, 0);
  struct sigaction action{};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a pipe or socket whose reader is gone (console output piped to
  // a collector that exited) fails with EPIPE instead of ending the process.
  struct sigaction pipe_action{};
  pipe_action.sa_handler = on_broken_pipe;
  sigemptyset(&pipe_action.sa_mask);
  pipe_action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_action, nullptr);
}

TerminationRequest wait_for_termination_request() {
  while (sem_wait(&g_requests) != 0 && errno == EINTR) {
  }
  int waiting = g_signals_waiting.load();
  while (waiting > 0 && !g_signals_waiting.compare_exchange_weak(waiting, waiting - 1)) {
  }
  if (waiting > 0) return TerminationRequest{.signal = g_last_signal.load()};
  std::lock_guard lock(g_own_mutex);
  TerminationRequest own{.signal = SIGTERM, .outside = false};
  if (!g_own.empty()) {
    own.reason = std::move(g_own.front());
    g_own.pop_front();
  }
  return own;
}

void request_termination(std::string reason) {
  hold_termination_requests();
  {
    std::lock_guard lock(g_own_mutex);
    g_own.push_back(std::move(reason));
  }
  sem_post(&g_requests);
}

}  // namespace hl::platform
