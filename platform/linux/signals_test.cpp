#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace hl::platform {
namespace {

// Console output may go to a pipe whose reader has gone away (a log collector
// that exited); the write must fail, not end the program.
TEST(Signals, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  hold_termination_requests();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  const char byte = 'x';
  EXPECT_EQ(::write(fds[1], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

// The shutdown line says why the program ends: a signal's number, or the
// reason the program gave its own request. Only a signal from outside counts
// as the user's second Ctrl-C, which ends the process at once.
TEST(Signals, RequestsComeInOrderWithTheirReasonOrTheirSignal) {
  hold_termination_requests();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  const TerminationRequest signalled = wait_for_termination_request();
  EXPECT_EQ(signalled.signal, SIGINT);
  EXPECT_TRUE(signalled.outside);
  request_termination("The display went away");
  request_termination();
  struct Expected {
    int signal;
    bool outside;
    std::string reason;
  };
  const Expected expected[] = {{SIGTERM, false, "The display went away"}, {SIGTERM, false, ""}};
  for (const auto& e : expected) {
    const TerminationRequest got = wait_for_termination_request();
    EXPECT_EQ(got.signal, e.signal);
    EXPECT_EQ(got.outside, e.outside);
    EXPECT_EQ(got.reason, e.reason);
  }
}

}  // namespace
}  // namespace hl::platform
