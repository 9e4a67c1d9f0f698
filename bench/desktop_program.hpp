#pragma once

// The build's real harborlume_desktop, started for a benchmark: signed out,
// headless, in a home of its own (the backend pointed at a port nothing
// answers on), its output dropped, and found answering by its first 200 on
// GET /health at the port its config.json names.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hl::bench {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty home with the folders the program's environment names.
inline void make_fresh_home(const std::filesystem::path& home) {
  std::filesystem::remove_all(home);
  for (const char* sub : {"config", "data", "tmp", "programdata", "programfiles"})
    std::filesystem::create_directories(home / sub);
}

struct StartedDesktop {
  pid_t pid = 0;
  std::chrono::steady_clock::time_point started;  // just before the spawn
};

// Starts the program in `home` (made by make_fresh_home); exits the benchmark
// with an error line when it cannot be started.
inline StartedDesktop start_desktop(const std::filesystem::path& program, const std::filesystem::path& home) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "TMPDIR=" + (home / "tmp").string(),
                                  "HL_PROGRAMDATA=" + (home / "programdata").string(),
                                  "HL_PROGRAMFILES=" + (home / "programfiles").string(),
                                  "HL_WINDOW=none",
                                  "VITE_SUPABASE_URL=http://127.0.0.1:9",
                                  "VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY=pk",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  StartedDesktop d;
  d.started = std::chrono::steady_clock::now();
  if (posix_spawn(&d.pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "ERROR OCCURRED: %s could not be started\n", path.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return d;
}

// The port of config.json, once the program has written it.
inline std::optional<int> server_port(const std::filesystem::path& config) {
  const std::string text = read_text(config);
  const std::size_t key = text.find("\"server_port\"");
  if (key == std::string::npos) return std::nullopt;
  const std::size_t digits = text.find_first_of("0123456789", key);
  if (digits == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(digits));
}

inline bool health_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      ok = ::recv(fd, head, sizeof head - 1, MSG_WAITALL) > 12 && std::string(head).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// Milliseconds from the start to the first answer on /health, or -1 when
// none came within 20 s.
inline double ms_to_first_health(const StartedDesktop& d, const std::filesystem::path& home) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path config = home / "config" / "Harborlume" / "config.json";
  std::optional<int> port;
  while (Clock::now() - d.started < std::chrono::seconds(20)) {
    if (!port) port = server_port(config);
    if (port && health_answers(*port))
      return std::chrono::duration<double, std::milli>(Clock::now() - d.started).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

inline void stop_desktop(const StartedDesktop& d) {
  ::kill(d.pid, SIGKILL);
  ::waitpid(d.pid, nullptr, 0);
}

}  // namespace hl::bench
