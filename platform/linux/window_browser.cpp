#include "window_browser.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "process_spawn.hpp"

namespace hl::platform::detail {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;

// Extra browser arguments from HL_BROWSER_EXTRA_ARGS, one a line (an argument may hold spaces).
std::vector<std::string> split_args(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// The window is the program's, not a browser: its profile offers no password
// saving and reports a clean last exit (no "restore pages?" bubble after the
// program was killed). Other settings of the profile are kept.
std::expected<void, std::string> write_window_preferences(const std::filesystem::path& profile) {
  auto file = profile / "Default" / "Preferences";
  json prefs = json::object();
  if (auto bytes = read_file(file)) {
    json old = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
    if (old.is_object()) prefs = std::move(old);
  }
  auto object_at = [](json& parent, const char* key) -> json& {
    json& v = parent[key];
    if (!v.is_object()) v = json::object();
    return v;
  };
  prefs["credentials_enable_service"] = false;
  prefs["credentials_enable_autosignin"] = false;
  json& profile_prefs = object_at(prefs, "profile");
  profile_prefs["password_manager_enabled"] = false;
  profile_prefs["password_manager_leak_detection"] = false;
  profile_prefs["exit_type"] = "Normal";
  profile_prefs["exited_cleanly"] = true;
  if (auto made = make_private_dirs(file.parent_path()); !made) return std::unexpected(made.error());
  AtomicWriteOptions options;
  options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  return write_file_atomic(file, prefs.dump(), options);
}

}  // namespace

void prepare_profile(const std::filesystem::path& profile) {
  std::error_code ec;
  (void)make_private_dirs(profile);
  std::filesystem::remove(profile / "DevToolsActivePort", ec);
  // Without it (a full disk) the window still opens, with the browser's offers.
  (void)write_window_preferences(profile);
}

std::vector<std::string> browser_arguments(const ChromiumWindowOptions& options) {
  const WindowBounds& b = options.initial;
  // The window opens empty; the page address carries the bridge token, so
  // it goes over the pipe (ChromiumWindow::launch), never on the command line
  // where every local user can read it.
  std::vector<std::string> argv = {
      options.browser,
      "--app=data:text/html,",
      "--user-data-dir=" + options.profile_dir.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--no-pings",
      "--password-store=basic",
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
      "--window-size=" + std::to_string(b.width) + "," + std::to_string(b.height),
      "--class=Harborlume",
      "--default-background-color=ff0a0a14",
  };
  if (options.position_given) argv.push_back("--window-position=" + std::to_string(b.x) + "," + std::to_string(b.y));
  // The browser refuses to run as root with its sandbox.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  // Flags the browser does not list (the sandbox's absence among them) would
  // each put a warning bar over the page: the window runs for a program.
  argv.push_back("--test-type");
  for (auto& extra : split_args(std::getenv("HL_BROWSER_EXTRA_ARGS"))) argv.push_back(extra);
  return argv;
}

std::vector<std::string> browser_environment(const std::filesystem::path& profile) {
  detail::Environment env = detail::current_environment();
  env["BREAKPAD_DUMP_LOCATION"] = (profile / "Crash Reports").string();
  return detail::environment_lines(env);
}

std::expected<Browser, std::string> spawn_browser(std::vector<std::string> argv, std::vector<std::string> env,
                                                  const std::string& log) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(std::string("The window's DevTools pipe could not be made: ") + std::strerror(errno));
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the standard streams and the DevTools pipe (fds 3 and 4) go to
    // the browser: none of our sockets (the page bridge's listener among
    // them) may outlive us in it. Everything is first moved above 4 so that
    // no dup2 below overwrites a descriptor still to be placed.
    int in_hi = in_fd >= 0 ? ::fcntl(in_fd, F_DUPFD, 10) : -1;
    int log_hi = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD, 10) : -1;
    int pipe_hi = ::fcntl(pair[1], F_DUPFD, 10);
    if (pipe_hi < 0) ::_exit(127);
    if (in_hi >= 0) ::dup2(in_hi, 0);
    if (log_hi >= 0) {
      ::dup2(log_hi, 1);
      ::dup2(log_hi, 2);
    }
    if (::dup2(pipe_hi, 3) < 0 || ::dup2(pipe_hi, 4) < 0) ::_exit(127);
    ::close_range(5, ~0u, 0);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int fork_errno = errno;
  if (in_fd >= 0) ::close(in_fd);
  if (log_fd >= 0) ::close(log_fd);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return std::unexpected("The window's browser (" + argv[0] + ") could not start: " + std::strerror(fork_errno));
  }
  return Browser{pid, pair[0]};
}

std::expected<Page, std::string> attach_page(Cdp& cdp, const std::string& log) {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  if (auto first = cdp.call("Target.setDiscoverTargets", {{"discover", true}}, {},
                            std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
      !first) {
    if (!cdp.alive()) return std::unexpected(std::string("The window's browser ended at start; see ") + log);
    return std::unexpected(std::string("The window's browser did not answer on its DevTools pipe."));
  }

  Page page;
  while (std::chrono::steady_clock::now() < deadline && page.target.empty()) {
    auto targets = cdp.call("Target.getTargets");
    if (targets)
      for (auto& t : (*targets)["targetInfos"])
        if (t.is_object() && t.contains("type") && t["type"] == "page" && t.contains("targetId") && t["targetId"].is_string())
          page.target = t["targetId"].get<std::string>();
    if (page.target.empty()) std::this_thread::sleep_for(100ms);
  }
  if (page.target.empty()) return std::unexpected(std::string("The window's page did not open."));
  auto win = cdp.call("Browser.getWindowForTarget", {{"targetId", page.target}});
  if (!win) return std::unexpected(win.error());
  page.window = std::move(*win);
  auto attached = cdp.call("Target.attachToTarget", {{"targetId", page.target}, {"flatten", true}});
  page.session = attached ? (*attached).value("sessionId", "") : "";
  if (page.session.empty()) return std::unexpected(std::string("The window's page could not be attached."));
  return page;
}

}  // namespace hl::platform::detail
