// The program's resident memory at rest: the build's real harborlume_desktop,
// started signed out and headless in a home of its own, left until its
// resident size stops changing after its first answer on /health; VmRSS of
// the median of 3 starts, against the absolute bound. Beside it, as a
// reference from the same run, an idle `python3 -m http.server` on loopback.
//
//   bench_idle_memory [path of harborlume_desktop]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_program.hpp"
#include "targets.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStarts = 3;

// VmRSS of `pid` in KiB, or -1 when the process is gone.
long resident_kib(pid_t pid) {
  const std::string status = hl::bench::read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The resident size once it has held still (within 16 KiB) for 2 s, sampled
// every 250 ms, at most 30 s; -1 when the process ended.
long settled_kib(pid_t pid) {
  long last = resident_kib(pid);
  int still = 0;
  for (int i = 0; i < 120 && last >= 0 && still < 8; ++i) {
    std::this_thread::sleep_for(250ms);
    const long now = resident_kib(pid);
    still = std::labs(now - last) <= 16 ? still + 1 : 0;
    last = now;
  }
  return last;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

long desktop_idle_kib(const fs::path& program, const fs::path& home) {
  hl::bench::make_fresh_home(home);
  const hl::bench::StartedDesktop desktop = hl::bench::start_desktop(program, home);
  const bool answered = hl::bench::ms_to_first_health(desktop, home) >= 0;
  const long kib = answered ? settled_kib(desktop.pid) : -1;
  hl::bench::stop_desktop(desktop);
  if (!answered || kib < 0) {
    std::fprintf(stderr, "ERROR OCCURRED: %s\n",
                 answered ? "the program ended while idle" : "no answer on /health within 20 s");
    std::exit(1);
  }
  return kib;
}

// An idle `python3 -m http.server` on a loopback port of the kernel's choice.
long http_server_idle_kib(const fs::path& home) {
  hl::bench::make_fresh_home(home);
  pid_t pid = 0;
  const std::string python = "/usr/bin/python3";
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-m"), const_cast<char*>("http.server"),
                  const_cast<char*>("--bind"), const_cast<char*>("127.0.0.1"), const_cast<char*>("0"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  const int failed = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  std::this_thread::sleep_for(1s);
  const long kib = settled_kib(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(HL_DESKTOP_PROGRAM);
  const fs::path home = fs::temp_directory_path() / ("hl-bench-idle-" + std::to_string(::getpid()));
  std::vector<long> runs;
  for (int i = 0; i < kStarts; ++i) runs.push_back(desktop_idle_kib(program, home));
  const long reference = http_server_idle_kib(home);
  fs::remove_all(home);
  std::sort(runs.begin(), runs.end());
  char detail[128];
  if (reference > 0)
    std::snprintf(detail, sizeof detail, " (%.1f to %.1f MiB over %d starts; python3 -m http.server idle: %.1f MiB)",
                  mib(runs.front()), mib(runs.back()), kStarts, mib(reference));
  else
    std::snprintf(detail, sizeof detail, " (%.1f to %.1f MiB over %d starts)", mib(runs.front()), mib(runs.back()),
                  kStarts);
  hl::bench::print_ratio("idle resident, signed out", mib(runs[runs.size() / 2]), hl::bench::at_most(25, " MiB"),
                         detail);
  hl::bench::print_target_summary();
  return 0;
}
