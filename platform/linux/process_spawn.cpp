#include "process_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace hl::platform::detail {

namespace {

bool read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void write_full(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::expected<pid_t, int> spawn_detached(const std::vector<std::string>& argv, const Environment& env,
                                         const std::optional<std::filesystem::path>& output) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed (this process may have many threads).
  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  // The program, searched on the given PATH when it names no folder.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto path = env.find("PATH");
    std::string dirs = path != env.end() ? path->second : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + argv[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      start = end + 1;
    }
  }

  // How far the fallback below marks descriptors, looked up before the fork.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int last_fd = open_max > 0 && open_max < (1L << 20) ? static_cast<int>(open_max) - 1 : (1 << 20) - 1;

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int out_fd = -1;
  if (output) out_fd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out_fd < 0) out_fd = null_fd;
  int pipe_fds[2];
  if (null_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    int err = errno;
    if (out_fd >= 0 && out_fd != null_fd) ::close(out_fd);
    if (null_fd >= 0) ::close(null_fd);
    return std::unexpected(err);
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (out_fd != null_fd) ::close(out_fd);
    ::close(null_fd);
    return std::unexpected(err);
  }
  if (middle == 0) {
    // The middle process: a new session, one more fork so that the program is
    // not a child of the caller, then it ends.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      pid_t none = 0;
      write_full(pipe_fds[1], &none, sizeof none);
      write_full(pipe_fds[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild == 0) {
      ::dup2(null_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
      // The program gets the standard streams alone: everything else this
      // process holds (listeners, connections of other threads) closes at the
      // exec, the pipe that reports a failed exec included.
      if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd <= last_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      if (::chdir("/") != 0) {
        // the root folder is always there; nothing to do
      }
      ::execve(program.c_str(), argp.data(), envp.data());
      int err = errno;
      write_full(pipe_fds[1], &err, sizeof err);
      ::_exit(127);
    }
    write_full(pipe_fds[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (out_fd != null_fd) ::close(out_fd);
  ::close(null_fd);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = 0;
  bool got_pid = read_full(pipe_fds[0], &pid, sizeof pid);
  int exec_err = 0;
  bool exec_failed = read_full(pipe_fds[0], &exec_err, sizeof exec_err);
  ::close(pipe_fds[0]);
  if (!got_pid) return std::unexpected(EIO);
  if (exec_failed) return std::unexpected(exec_err != 0 ? exec_err : EIO);
  return pid;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command name: state (field 3) ... starttime (field 22).
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  int field = 2;
  std::size_t i = 0;
  std::string state;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ') ++j;
    ++field;
    std::string_view token = rest.substr(i, j - i);
    if (field == 3) state = std::string(token);
    if (field == 22) {
      if (state == "Z" || state == "X" || state == "x") return std::nullopt;  // ended, not yet reaped
      std::uint64_t v = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    }
    i = j;
  }
  return std::nullopt;
}

bool process_running(pid_t pid, std::uint64_t start_time) {
  auto now = process_start_time(pid);
  return now && *now == start_time;
}

}  // namespace hl::platform::detail
