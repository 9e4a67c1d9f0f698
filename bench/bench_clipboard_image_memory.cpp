// What a picture copied on the desktop costs in memory: a PNG of random
// pixels (made by python3, as a file) offered with xclip on an Xvfb of the
// benchmark's own, captured by the clipboard listener's capture and sealed as
// GET /clipboard's reply, in-process. The figure is the rise of this process's
// peak resident size (VmHWM, set back to the resident size just before the
// copy) against the picture's own size: 25 MB (offered to the phone) and
// 200 MB (more than the phone takes: refused). The target is at most 3.
//
//   bench_clipboard_image_memory

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/feature.hpp"
#include "clipboard/item.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/routes.hpp"
#include "lib/globals.hpp"
#include "platform/clipboard.hpp"
#include "platform/testing/clipboard_display.hpp"
#include "targets.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The copied pictures: random pixels that do not compress (tests/tools/random_png.py).
constexpr const char* kRandomPng = HL_REPO_ROOT "/tests/tools/random_png.py";

// xclip in the foreground says each request it serves: not for the log.
pid_t spawn(std::vector<std::string> args, bool quiet = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One picture: its size, and the peak's rise, in bytes; -1 on failure.
struct Measured {
  std::uint64_t size = 0;
  double peak_rise = -1;
  bool offered = false;
};

Measured measure(hl::clipboard::ClipboardFeature& clipboard, const fs::path& dir, std::uint64_t bytes) {
  const fs::path file = dir / ("copied-" + std::to_string(bytes) + ".png");
  if (wait_for(spawn({"/usr/bin/python3", kRandomPng, file.string(), std::to_string(bytes)})) != 0) return {};
  Measured m{.size = fs::file_size(file)};
  const std::uint64_t seen = hl::platform::clipboard_sequence_number();
  reset_hwm();
  const long before = hwm_kib();
  const pid_t owner = spawn({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file.string()}, true);
  for (int i = 0; i < 400 && hl::platform::clipboard_sequence_number() == seen; ++i) std::this_thread::sleep_for(25ms);
  hl::read_system_clipboard(clipboard);
  const hl::ClipboardItem item = clipboard.CLIPBOARD_ITEM.get();
  m.offered = item.image && item.image->size() == m.size;
  if (m.offered && hl::get_clipboard(clipboard, std::nullopt).status != 200) m.offered = false;
  m.peak_rise = static_cast<double>(hwm_kib() - before) * 1024.0;
  // The next picture is measured from a clipboard this one no longer holds.
  if (owner > 0) ::kill(owner, SIGTERM), wait_for(owner);
  fs::remove(file);
  return m;
}

}  // namespace

int main() {
  char home[] = "/tmp/hl-bench-clip-image-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("XDG_DATA_HOME", home, 1);
  ::setenv("TMPDIR", home, 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  int status = 0;
  {
    hl::platform::testing::ClipboardDisplay display;
    if (!hl::platform::testing::ClipboardDisplay::tools_present() || !display.ok() ||
        !hl::platform::choose_clipboard().desktop) {
      std::fprintf(stderr, "ERROR OCCURRED: Xvfb, xclip and the desktop's clipboard are needed\n");
      return 1;
    }
    display.keep_until_exit();  // GDK ends a process whose display goes away
    hl::E2E_SESSION_KEY.set(hl::Key32{7});
    hl::clipboard::ClipboardFeature clipboard;
    clipboard.CLIPBOARD_SETTINGS.set(std::make_shared<hl::Global<hl::AppSettings>>(hl::AppSettings{.auto_sync_clipboard = true}));
    // A small picture first: the first use of the code that reads one is not a picture's cost.
    (void)measure(clipboard, home, 100'000);
    struct Case {
      const char* what;
      std::uint64_t bytes;
      bool offered;
    };
    for (const Case& c : {Case{"copied 25 MB PNG, captured and sealed for the phone", 25'000'000, true},
                          Case{"copied 200 MB PNG, refused as more than the phone takes", 200'000'000, false}}) {
      const Measured m = measure(clipboard, home, c.bytes);
      if (m.peak_rise < 0 || m.offered != c.offered) {
        std::fprintf(stderr, "ERROR OCCURRED: %s: %s\n", c.what, m.peak_rise < 0 ? "no picture" : "not as expected");
        status = 1;
        continue;
      }
      char detail[64];
      std::snprintf(detail, sizeof detail, " (peak +%.1f MiB for %.1f MiB)", m.peak_rise / 1048576.0,
                    static_cast<double>(m.size) / 1048576.0);
      hl::bench::print_ratio(std::string(c.what) + ": peak memory / its size", m.peak_rise / static_cast<double>(m.size),
                             hl::bench::at_most(3), detail);
    }
    hl::bench::print_target_summary();
  }
  fs::remove_all(home);
  return status;
}
