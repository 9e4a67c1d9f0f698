#include "platform/window.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "devtools_pipe.hpp"
#include "platform/files.hpp"
#include "process_spawn.hpp"
#include "window_drops.hpp"

extern char** environ;

namespace hl::platform {
namespace {

using nlohmann::json;
using detail::Cdp;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kPollEvery = 250ms;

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

// The profile folder, private, without a debugging port file of an older
// build (which must not be mistaken for ours), with the window's preferences.
void prepare_profile(const std::filesystem::path& profile) {
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  std::filesystem::permissions(profile, std::filesystem::perms::owner_all, ec);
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

// Our environment, "NAME=value" each, with the browser's crash reports kept
// in the profile: it keeps them beside its default profile
// (~/.config/chromium/Crash Reports) whatever --user-data-dir says, and this
// variable is the one place it takes them from.
std::vector<std::string> browser_environment(const std::filesystem::path& profile) {
  detail::Environment env = detail::current_environment();
  env["BREAKPAD_DUMP_LOCATION"] = (profile / "Crash Reports").string();
  return detail::environment_lines(env);
}

struct Browser {
  pid_t pid = -1;
  int pipe = -1;  // our end of the DevTools pipe
};

// Starts the browser (argv[0]) with /dev/null for input, `log` for its
// output and the DevTools pipe.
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

// The browser's page, its window and our session with it.
struct Page {
  std::string target;
  json window;  // Browser.getWindowForTarget's answer
  std::string session;
};

// Waits for the browser's first answer (it comes once the browser has
// started) and for its page, and attaches to the page.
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

class ChromiumWindow final : public WindowHost, public std::enable_shared_from_this<ChromiumWindow> {
 public:
  explicit ChromiumWindow(ChromiumWindowOptions options) : options_(std::move(options)) {}
  ~ChromiumWindow() override { destroy(); }

  std::expected<void, std::string> launch(bool hidden) {
    std::lock_guard lock(launch_mutex_);
    prepare_profile(options_.profile_dir);
    const std::string log = (options_.profile_dir / "browser.log").string();
    auto browser = spawn_browser(browser_arguments(options_), browser_environment(options_.profile_dir), log);
    if (!browser) return std::unexpected(browser.error());
    pid_ = browser->pid;
    reaper_ = std::thread([pid = browser->pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper_.detach();

    auto cdp = std::make_shared<Cdp>();
    std::weak_ptr<ChromiumWindow> weak = weak_from_this();
    cdp->open(browser->pipe, [weak](const json& ev) {
      if (auto self = weak.lock()) self->on_cdp_event(ev);
    });
    auto page = attach_page(*cdp, log);
    if (!page) return std::unexpected(page.error());
    // The connection of an earlier browser ends outside the lock: its reader
    // may still be reporting, which takes the lock.
    std::shared_ptr<Cdp> earlier;
    {
      std::lock_guard slock(state_mutex_);
      earlier = std::exchange(cdp_, cdp);
      target_ = page->target;
      window_id_ = number(page->window, "windowId");
      session_ = page->session;
      hidden_ = hidden;
      gone_ = false;
      last_ = read_bounds(page->window["bounds"]);
    }
    earlier.reset();
    if (auto dropping = detail::watch_drops(*cdp, page->session); !dropping) return dropping;
    if (auto nav = cdp->call("Page.navigate", {{"url", options_.page_address}}, page->session); !nav)
      return std::unexpected("The window could not load the page: " + nav.error());
    if (hidden) (void)set_state("minimized");
    if (!poller_.joinable()) poller_ = std::thread([this] { poll_loop(); });
    return {};
  }

  std::expected<void, std::string> show() override {
    bool gone;
    {
      std::lock_guard lock(state_mutex_);
      gone = gone_;
      hidden_ = false;
    }
    if (gone) {
      if (auto relaunched = launch(false); !relaunched) return relaunched;
      return {};
    }
    auto st = state();
    if (st && *st == "minimized") return set_state("normal");
    return {};
  }
  std::expected<void, std::string> hide() override {
    {
      std::lock_guard lock(state_mutex_);
      hidden_ = true;
    }
    return set_state("minimized");
  }
  std::expected<void, std::string> minimize() override { return set_state("minimized"); }
  std::expected<void, std::string> unminimize() override {
    auto st = state();
    if (st && *st == "minimized") return set_state("normal");
    return {};
  }
  std::expected<void, std::string> maximize() override {
    auto st = state();
    if (st && *st == "minimized") (void)set_state("normal");
    return set_state("maximized");
  }
  std::expected<void, std::string> unmaximize() override {
    auto st = state();
    if (st && *st == "maximized") return set_state("normal");
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    auto [cdp, target, session, id] = handles();
    if (!cdp) return std::unexpected(std::string("The window is closed."));
    auto r = cdp->call("Target.activateTarget", {{"targetId", target}});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, std::string> reload() override {
    auto [cdp, target, session, id] = handles();
    if (!cdp) return std::unexpected(std::string("The window is closed."));
    auto r = cdp->call("Page.reload", json::object(), session);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, std::string> start_dragging() override { return {}; }
  std::expected<bool, std::string> is_visible() override {
    std::lock_guard lock(state_mutex_);
    return !hidden_ && !gone_;
  }
  std::expected<bool, std::string> is_maximized() override {
    auto st = state();
    if (!st) return std::unexpected(st.error());
    return *st == "maximized";
  }
  std::expected<bool, std::string> is_minimized() override {
    auto st = state();
    if (!st) return std::unexpected(st.error());
    return *st == "minimized";
  }
  std::expected<WindowBounds, std::string> bounds() override {
    auto [cdp, target, session, id] = handles();
    if (!cdp) {
      std::lock_guard lock(state_mutex_);
      return last_;
    }
    auto r = cdp->call("Browser.getWindowBounds", {{"windowId", id}});
    if (!r) return std::unexpected(r.error());
    return read_bounds((*r)["bounds"]);
  }
  std::expected<std::string, std::string> evaluate(const std::string& script) override {
    auto [cdp, target, session, id] = handles();
    if (!cdp) return std::unexpected(std::string("The window is closed."));
    auto r = cdp->call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}, session);
    if (!r) return std::unexpected(r.error());
    if (r->contains("exceptionDetails")) return std::unexpected(std::string("The script failed."));
    return (*r)["result"].value("value", json()).dump();
  }

  void destroy() override {
    std::shared_ptr<Cdp> cdp;
    pid_t pid;
    {
      std::lock_guard lock(state_mutex_);
      if (destroyed_) return;
      destroyed_ = true;
      cdp = std::exchange(cdp_, nullptr);
      pid = pid_;
      gone_ = true;
    }
    if (cdp) {
      (void)cdp->call("Browser.close");
      cdp->close();
    }
    stop_poll_ = true;
    if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
    if (pid > 0) {
      for (int i = 0; i < 40 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  }

 private:
  struct Handles {
    std::shared_ptr<Cdp> cdp;
    std::string target;
    std::string session;
    int window_id;
  };
  Handles handles() {
    std::lock_guard lock(state_mutex_);
    if (gone_) return {nullptr, {}, {}, 0};
    return {cdp_, target_, session_, window_id_};
  }

  static int number(const json& b, const char* key) {
    auto it = b.find(key);
    return it != b.end() && it->is_number_integer() ? it->get<int>() : 0;
  }
  static WindowBounds read_bounds(const json& b) {
    if (!b.is_object()) return {};
    return WindowBounds{number(b, "left"), number(b, "top"), number(b, "width"), number(b, "height")};
  }

  std::expected<std::string, std::string> state() {
    auto [cdp, target, session, id] = handles();
    if (!cdp) return std::unexpected(std::string("The window is closed."));
    auto r = cdp->call("Browser.getWindowBounds", {{"windowId", id}});
    if (!r) return std::unexpected(r.error());
    const json& b = (*r)["bounds"];
    return b.is_object() && b.contains("windowState") && b["windowState"].is_string() ? b["windowState"].get<std::string>()
                                                                                    : std::string("normal");
  }

  std::expected<void, std::string> set_state(const std::string& s) {
    auto [cdp, target, session, id] = handles();
    if (!cdp) return std::unexpected(std::string("The window is closed."));
    auto r = cdp->call("Browser.setWindowBounds", {{"windowId", id}, {"bounds", {{"windowState", s}}}});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  void emit_drag(const std::string& type, const json& paths = json::array()) {
    if (!options_.on_event) return;
    WindowEvent ev{WindowEventKind::drag_drop, {}, json{{"type", type}, {"paths", paths}}.dump(-1, ' ', false, json::error_handler_t::replace)};
    options_.on_event(ev);
  }

  // A report of the drop script. Runs on the DevTools reader, which must not
  // wait for answers itself: a drop's files are resolved on a thread of their own.
  void on_drop_report(const json& params) {
    auto report = detail::read_drop_report(params);
    if (!report) return;
    if (report->type != "drop") {
      emit_drag(report->type);
      return;
    }
    int context = report->context;
    std::weak_ptr<ChromiumWindow> weak = weak_from_this();
    std::thread([weak, context] {
      if (auto self = weak.lock()) self->resolve_drop(context);
    }).detach();
  }

  // The dropped files' paths, on a thread of its own (see on_drop_report).
  void resolve_drop(int context) {
    auto [cdp, target, session, id] = handles();
    if (!cdp) return;
    emit_drag("drop", detail::dropped_paths(*cdp, session, context));
  }

  void on_cdp_event(const json& ev) {
    std::string method = ev.value("method", "");
    if (method == "Runtime.bindingCalled") {
      bool ours;
      {
        std::lock_guard lock(state_mutex_);
        ours = !gone_ && ev.value("sessionId", "") == session_;
      }
      if (ours && ev.contains("params") && ev["params"].is_object()) on_drop_report(ev["params"]);
      return;
    }
    bool closed = false;
    if (method == "Target.targetDestroyed") {
      std::lock_guard lock(state_mutex_);
      const json& params = ev.contains("params") ? ev["params"] : json::object();
      closed = params.is_object() && params.contains("targetId") && params["targetId"] == target_ && !gone_;
    } else if (method == "hl.disconnected") {
      std::lock_guard lock(state_mutex_);
      closed = !gone_ && !destroyed_;
    }
    if (!closed) return;
    WindowBounds last;
    {
      std::lock_guard lock(state_mutex_);
      if (gone_) return;
      gone_ = true;
      last = last_;
    }
    if (options_.on_event) options_.on_event(WindowEvent{WindowEventKind::close_requested, last});
  }

  void poll_loop() {
    while (!stop_poll_) {
      std::this_thread::sleep_for(kPollEvery);
      auto [cdp, target, session, id] = handles();
      if (!cdp) continue;
      auto r = cdp->call("Browser.getWindowBounds", {{"windowId", id}});
      if (!r) continue;
      std::string st = (*r)["bounds"].is_object() ? (*r)["bounds"].value("windowState", "") : "";
      if (st == "minimized") continue;
      WindowBounds now = read_bounds((*r)["bounds"]);
      WindowBounds before;
      {
        std::lock_guard lock(state_mutex_);
        before = last_;
        last_ = now;
      }
      if (!options_.on_event) continue;
      if (now.width != before.width || now.height != before.height)
        options_.on_event(WindowEvent{WindowEventKind::resized, now});
      // Only a normal window's place is the user's choice.
      if (st == "normal" && (now.x != before.x || now.y != before.y))
        options_.on_event(WindowEvent{WindowEventKind::moved, now});
    }
  }

  ChromiumWindowOptions options_;
  std::mutex launch_mutex_;
  std::mutex state_mutex_;
  std::shared_ptr<Cdp> cdp_;
  std::string target_;
  std::string session_;
  int window_id_ = 0;
  pid_t pid_ = 0;
  bool hidden_ = false;
  bool gone_ = true;
  bool destroyed_ = false;
  WindowBounds last_;
  std::thread reaper_;
  std::thread poller_;
  std::atomic<bool> stop_poll_{false};
};

}  // namespace

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

std::expected<std::shared_ptr<WindowHost>, std::string> start_chromium_window(ChromiumWindowOptions options) {
  bool hidden = options.start_hidden;
  auto window = std::make_shared<ChromiumWindow>(std::move(options));
  if (auto launched = window->launch(hidden); !launched) {
    window->destroy();
    return std::unexpected(launched.error());
  }
  return window;
}

}  // namespace hl::platform
