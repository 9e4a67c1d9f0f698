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

// argv[0] searched on the environment's PATH when it names no folder.
std::string program_on_path(const std::string& name, const Environment& env) {
  if (name.find('/') != std::string::npos) return name;
  auto path = env.find("PATH");
  std::string dirs = path != env.end() ? path->second : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// What the middle process does between the two forks: a new session, one
// more fork so that the program is not a child of the caller, then it ends,
// having written the program's id (or 0 and the errno of the fork) to
// `report`; the program writes the errno of a failed exec after it. Only
// async-signal-safe calls from here on.
[[noreturn]] void run_middle_process(int null_fd, int out_fd, int report, int last_fd, const char* program,
                                     char* const* argp, char* const* envp) {
  ::setsid();
  pid_t grandchild = ::fork();
  if (grandchild < 0) {
    int err = errno;
    pid_t none = 0;
    write_full(report, &none, sizeof none);
    write_full(report, &err, sizeof err);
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
    ::execve(program, argp, envp);
    int err = errno;
    write_full(report, &err, sizeof err);
    ::_exit(127);
  }
  write_full(report, &grandchild, sizeof grandchild);
  ::_exit(0);
}

}  // namespace

std::vector<std::string> environment_lines(const Environment& env) {
  std::vector<std::string> lines;
  lines.reserve(env.size());
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  return lines;
}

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
  std::vector<std::string> env_text = environment_lines(env);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  const std::string program = program_on_path(argv[0], env);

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
  if (middle == 0) run_middle_process(null_fd, out_fd, pipe_fds[1], last_fd, program.c_str(), argp.data(), envp.data());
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
