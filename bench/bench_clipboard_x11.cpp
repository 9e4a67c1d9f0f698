// A phone's 1 MiB text push onto the desktop's clipboard until another program
// reads it back, against the same push into the clipboard folder followed by
// the same reader's read of the same 1 MiB from another owner. The sealed
// POST /clipboard handler (envelope opened, payload read, the writer) runs
// in-process; the desktop's clipboard is an Xvfb of the benchmark's own, read
// back with xclip (started, connected, the selection converted in INCR steps,
// its 1 MiB read); the folder's push is done by this program started again
// without a display (the clipboard's place is chosen once per process), and
// ends when the handler has answered with the formats in place.
//
// The reader is on both sides: xclip's start and its read are most of the
// desktop's round and none of them is the program's work, so the floor is the
// folder's push plus xclip reading the 1 MiB from another owner of the
// clipboard (xclip itself, which serves it as any program does), measured in
// rounds that alternate with the desktop's. What is left over the floor is the
// program's own: handing the text to the desktop's clipboard and serving it.
// Medians over the rounds; the target is at most 2 times the floor.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard/feature.hpp"
#include "clipboard/routes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "lib/globals.hpp"
#include "platform/clipboard.hpp"
#include "platform/testing/clipboard_display.hpp"
#include "targets.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 2;
constexpr int kRounds = 15;

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return k;
}();
std::uint64_t g_seq = 1;

// 1 MiB of text in lines, as a long copied document is.
std::string mebibyte_text() {
  std::string text;
  const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789 - \u00e4\u00f6\u00fc.\n";
  while (text.size() + line.size() <= (1u << 20)) text += line;
  text.resize(1u << 20, 'x');
  return text;
}

hl::Envelope sealed_push(const std::string& text) {
  const std::uint64_t seq = ++g_seq;
  hl::Nonce12 nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  const std::string plaintext = nlohmann::json{{"type", nullptr}, {"content_type", "text"}, {"text", text},
                                               {"timestamp", 1765000000000}, {"source", "phone"}}
                                    .dump();
  return *hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(), hl::as_bytes(plaintext), seq);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round timed by `round` (false: the round failed) after the warm-up,
// each followed by `between(timed)`, which times what it measures itself.
template <class F, class G>
bool rounds(std::vector<double>& ms, const std::string& text, F round, G between) {
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const hl::Envelope env = sealed_push(text);
    const auto start = Clock::now();
    if (!round(env)) return false;
    if (i >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!between(i >= kWarmUp)) return false;
  }
  return true;
}

// The folder's median, from this program run again with --folder.
double folder_median_ms(const char* self, const char* home) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env_text.emplace_back(*e);
  env_text.push_back(std::string("HL_CLIPBOARD_DIR=") + home + "/clipboard");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = self, arg1 = "--folder";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  // The handler's own lines go to the same output.
  constexpr std::string_view kMedian = "folder median ms: ";
  const auto at = out.rfind(kMedian);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + kMedian.size());
}

}  // namespace

int main(int argc, char** argv) {
  hl::clipboard::ClipboardFeature clipboard;
  hl::E2E_SESSION_KEY.set(kKey);
  const std::string text = mebibyte_text();
  const hl::ClipboardRetry retry{.attempts = 1, .wait = std::chrono::milliseconds(0)};

  if (argc > 1 && std::string(argv[1]) == "--folder") {
    if (hl::platform::choose_clipboard().desktop) return 1;
    std::vector<double> ms;
    if (!rounds(ms, text, [&](const hl::Envelope& env) { return hl::post_clipboard(clipboard, env, retry).status == 200; },
                [](bool) { return true; }))
      return 1;
    std::printf("folder median ms: %.4f\n", median(ms));
    return 0;
  }

  char home[] = "/tmp/hl-bench-clip-x11-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("XDG_DATA_HOME", home, 1);
  ::setenv("TMPDIR", home, 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  int status = 0;
  {
    hl::platform::testing::ClipboardDisplay display;
    if (!hl::platform::testing::ClipboardDisplay::tools_present() || !display.ok()) {
      std::fprintf(stderr, "Xvfb and xclip are needed (scripts/install-deps.sh)\n");
      return 1;
    }
    const auto& chosen = hl::platform::choose_clipboard();
    if (!chosen.desktop) {
      std::fprintf(stderr, "the desktop's clipboard was not chosen: %s\n", chosen.why.c_str());
      return 1;
    }
    display.keep_until_exit();  // GDK ends a process whose display goes away
    std::printf("clipboard: %s on %s\n", hl::platform::clipboard_description(chosen).c_str(), display.display().c_str());

    // Each desktop round is followed by one of the reader alone: xclip
    // started and reading the same 1 MiB from another owner of the clipboard
    // (an xclip that took it over, known to serve it before the timed read).
    std::vector<double> desktop_ms, xclip_ms;
    bool owned = true;
    const bool ok = rounds(desktop_ms, text, [&](const hl::Envelope& env) {
      if (hl::post_clipboard(clipboard, env, retry).status != 200) return false;
      auto back = display.paste("UTF8_STRING");
      return back && *back == text;
    }, [&](bool timed) {
      display.copy("UTF8_STRING", text);
      bool served = false;
      for (int i = 0; i < 100 && !served; ++i) {
        auto back = display.paste("UTF8_STRING");
        served = back && *back == text;
      }
      const auto start = Clock::now();
      auto back = display.paste("UTF8_STRING");
      owned = owned && served && back && *back == text;
      if (timed) xclip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return owned;
    });
    const double folder = folder_median_ms(argv[0], home);
    if (!owned) {
      std::fprintf(stderr, "xclip did not read another owner's 1 MiB back whole\n");
      status = 1;
    } else if (!ok || folder <= 0) {
      std::fprintf(stderr, ok ? "the folder's run failed\n" : "xclip did not read the push back whole\n");
      status = 1;
    } else {
      const double desktop = median(desktop_ms), xclip = median(xclip_ms);
      char detail[200];
      std::snprintf(detail, sizeof detail,
                    " (%.2f ms against %.2f ms: the folder's push %.2f ms and xclip's read of 1 MiB from another "
                    "owner %.2f ms; medians over %d)",
                    desktop, folder + xclip, folder, xclip, kRounds);
      hl::bench::print_ratio(
          "1 MiB text push until xclip reads it back / the same push into the clipboard folder and xclip's read of it "
          "from another owner",
          desktop / (folder + xclip), hl::bench::at_most(2), detail);
      hl::bench::print_target_summary();
    }
  }
  std::filesystem::remove_all(home);
  return status;
}
