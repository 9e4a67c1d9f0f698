#include "platform/signals.hpp"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace hl::platform {
namespace {

// A caught signal is counted on a semaphore (sem_post is safe inside a signal
// handler) rather than blocked: a blocked mask would be inherited by every
// program started later, which then could not be stopped with SIGTERM.
sem_t g_requests;
volatile sig_atomic_t g_last_signal = 0;

void on_termination_signal(int sig) {
  g_last_signal = sig;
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

int wait_for_termination_request() {
  while (sem_wait(&g_requests) != 0 && errno == EINTR) {
  }
  return g_last_signal;
}

void request_termination() { ::kill(::getpid(), SIGTERM); }

}  // namespace hl::platform
