#include "platform/elevation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/command_line.hpp"

extern char** environ;

namespace hl::platform {

namespace {

ElevatedOutcome failed(std::string text) {
  return {.kind = ElevatedOutcome::Kind::failed, .exit_code = 0, .error = std::move(text)};
}

// The wait in milliseconds as the system counts it; a time-out too large for
// 32 bits waits one millisecond less than "forever".
std::uint32_t wait_millis(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto rest = timeout - secs;
  const unsigned long long ms = static_cast<unsigned long long>(secs.count()) * 1000ULL +
                                static_cast<unsigned long long>(rest.count()) / 1000000ULL;
  return ms > 0xFFFFFFFEULL ? 0xFFFFFFFEu : static_cast<std::uint32_t>(ms);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The descriptor of a "/proc/self/fd/<n>" path, or none for another path.
std::optional<int> held_descriptor(std::string_view path) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 9) return std::nullopt;
  int fd = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

// Writes the program's standard input and closes it. A program that never
// reads its input must neither stall the caller nor end it with SIGPIPE: the
// write does not block, and a SIGPIPE it raises on this thread is taken back
// before the signal mask is restored.
void hand_input(int fd, std::string_view input) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  write_all(fd, input);
  ::close(fd);
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &no_wait) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Waits for the process behind `pidfd` to end: 1 when it did, 0 when the
// time ran out, -1 (errno set) when the wait failed.
int wait_for_end(int pidfd, std::chrono::nanoseconds timeout) {
  const std::uint32_t ms = wait_millis(timeout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && left > 0) continue;  // a wait longer than poll's limit
    return ready;
  }
}

// The exit code of a process that has ended (128 + the signal that ended it).
ElevatedOutcome exit_outcome(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return failed("no exit code");
  if (WIFEXITED(status)) return {.kind = ElevatedOutcome::Kind::exited, .exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status))};
  if (WIFSIGNALED(status))
    return {.kind = ElevatedOutcome::Kind::exited, .exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status))};
  return failed("no exit code");
}

}  // namespace

bool process_is_elevated() { return ::geteuid() == 0; }

ElevatedOutcome run_elevated(const std::string& program, std::string_view parameters,
                             std::chrono::nanoseconds timeout, std::string_view standard_input) {
  if (const char* answer = std::getenv("HL_ELEVATION_ANSWER"); answer != nullptr && std::string_view(answer) == "decline")
    return {.kind = ElevatedOutcome::Kind::cancelled};
  if (::access(program.c_str(), F_OK) != 0) return {.kind = ElevatedOutcome::Kind::blocked};
  if (::access(program.c_str(), X_OK) != 0) return {.kind = ElevatedOutcome::Kind::blocked};

  std::vector<std::string> args = split_command_line("x " + std::string(parameters));
  args[0] = program;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return failed("couldn't start it (" + std::to_string(errno) + ")");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // The program gets the standard streams alone, whatever this process holds;
  // a program run from a descriptor this process holds open (a checked file)
  // keeps that one, as descriptor 3, to be run from.
  std::string run_path = program;
  int first_closed = 3;
  if (auto held = held_descriptor(program)) {
    posix_spawn_file_actions_adddup2(&actions, *held, 3);
    run_path = "/proc/self/fd/3";
    first_closed = 4;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, run_path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    if (rc == ENOENT || rc == EACCES || rc == EPERM) return {.kind = ElevatedOutcome::Kind::blocked};
    return failed("couldn't start it (" + std::to_string(rc) + ")");
  }
  hand_input(in_pipe[1], standard_input);

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return failed("no process handle");
  }
  const int ready = wait_for_end(pidfd, timeout);
  const int wait_errno = errno;
  ::close(pidfd);
  if (ready == 0) {
    // Left running, as asked; its exit is collected in the background.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {.kind = ElevatedOutcome::Kind::timed_out};
  }
  if (ready < 0) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return failed("wait failed (" + std::to_string(wait_errno) + ")");
  }
  return exit_outcome(pid);
}

}  // namespace hl::platform
