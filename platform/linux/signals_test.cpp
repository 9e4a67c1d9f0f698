#include "platform/signals.hpp"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace hl::platform
