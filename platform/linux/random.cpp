/*
 * Fills a caller's buffer from the kernel's getrandom, or fails at once while a process-wide test
 * switch is set.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace hl::platform {

namespace {
std::atomic<bool> g_fail_for_testing{false};
}

void set_random_failure_for_testing(bool fail) { g_fail_for_testing.store(fail); }

bool fill_random(std::span<std::uint8_t> out) {
  if (g_fail_for_testing.load()) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may return fewer bytes than asked, so the loop resumes there.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace hl::platform
