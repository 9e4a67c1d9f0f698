// The program's start with a long outgoing queue: from the start of the
// build's real harborlume_desktop to its first answer on GET /health, with
// 10,000 files queued in pending_downloads.json (restored before the LAN
// server answers), beside the same start with nothing queued, in the same
// run (median of 7 starts each, alternating, each in a home of its own).
//
//   bench_start_queue [path of harborlume_desktop]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "targets.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 7;
constexpr int kQueued = 10'000;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// pending_downloads.json with `rows` queued files, all of one existing file.
void write_queue(const fs::path& file, const fs::path& queued_file, int rows) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << '[';
  for (int i = 0; i < rows; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", i);
    out << (i ? "," : "") << R"({"transfer_id":")" << id << R"(","filename":"photo-)" << i
        << R"(.jpg","mimetype":"image/jpeg","total_size":1048576,"total_chunks":2,"chunk_size":524288,"file_path":")"
        << queued_file.string() << R"(","created_at":1765900000,"folder_name":"Holiday","rel_path":"Holiday/photo-)" << i
        << R"(.jpg","history_id":"00000000-0000-4000-8000-)" << id + 24 << R"(","seq":)" << i + 1 << '}';
  }
  out << ']';
}

// The port of config.json, once the program has written it.
std::optional<int> server_port(const fs::path& config) {
  const std::string text = read_text(config);
  const std::size_t key = text.find("\"server_port\"");
  if (key == std::string::npos) return std::nullopt;
  const std::size_t digits = text.find_first_of("0123456789", key);
  if (digits == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(digits));
}

bool health_answers(int port) {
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

// One start in a fresh home: milliseconds to the first answer of /health.
double start_once(const fs::path& program, const fs::path& home, bool queued) {
  fs::remove_all(home);
  for (const char* sub : {"config", "data", "tmp", "programdata", "programfiles"}) fs::create_directories(home / sub);
  const fs::path queued_file = home / "photo.jpg";
  std::ofstream(queued_file) << "x";
  if (queued) write_queue(home / "data" / "Harborlume" / "pending_downloads.json", queued_file, kQueued);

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
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "ERROR OCCURRED: %s could not be started\n", path.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  const fs::path config = home / "config" / "Harborlume" / "config.json";
  std::optional<int> port;
  double ms = -1;
  while (Clock::now() - started < std::chrono::seconds(20)) {
    if (!port) port = server_port(config);
    if (port && health_answers(*port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (ms < 0) {
    std::fprintf(stderr, "ERROR OCCURRED: no answer on /health within 20 s\n");
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(HL_DESKTOP_PROGRAM);
  const fs::path home = fs::temp_directory_path() / ("hl-bench-start-" + std::to_string(::getpid()));
  (void)start_once(program, home, false);  // warm-up: the program's pages in the cache
  std::vector<double> empty, full;
  for (int i = 0; i < kStarts; ++i) {
    empty.push_back(start_once(program, home, false));
    full.push_back(start_once(program, home, true));
  }
  fs::remove_all(home);
  const double e = median(empty), f = median(full);
  char detail[96];
  std::snprintf(detail, sizeof detail, " (%.1f ms against %.1f ms)", f, e);
  hl::bench::print_ratio("start with 10,000 queued / start with none queued, to the first /health", f / e,
                         hl::bench::at_most(1.5), detail);
  hl::bench::print_target_summary();
  return 0;
}
