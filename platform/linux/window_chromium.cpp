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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace hl::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kCallTimeout = 5s;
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

// A DevTools connection to the browser: calls answered by id, events to a sink.
class Cdp {
 public:
  using EventSink = std::function<void(const json&)>;

  std::expected<void, std::string> open(std::uint16_t port, const std::string& path, EventSink events) {
    events_ = std::move(events);
    try {
      tcp::resolver resolver(io_);
      auto results = resolver.resolve("127.0.0.1", std::to_string(port));
      asio::connect(ws_.next_layer(), results);
      ws_.read_message_max(64u * 1024u * 1024u);
      ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("The window's DevTools endpoint did not answer: ") + e.what());
    }
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

  ~Cdp() { close(); }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_ && !reader_.joinable()) return;
      closed_ = true;
    }
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    cv_.notify_all();
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
      else
        reader_.join();
    }
  }

  bool alive() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  std::expected<json, std::string> call(const std::string& method, json params = json::object(),
                                        const std::string& session = {}) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(std::string("The window is closed."));
    int id = ++next_id_;
    json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    {
      std::lock_guard wlock(write_mutex_);
      beast::error_code ec;
      ws_.text(true);
      ws_.write(asio::buffer(text), ec);
      if (ec) return std::unexpected("The window's DevTools connection failed: " + ec.message());
    }
    if (!cv_.wait_for(lock, kCallTimeout, [&] { return closed_ || replies_.contains(id); }))
      return std::unexpected(method + " did not answer.");
    auto it = replies_.find(id);
    if (it == replies_.end()) return std::unexpected(std::string("The window is closed."));
    json reply = std::move(it->second);
    replies_.erase(it);
    if (reply.contains("error")) return std::unexpected(reply["error"].value("message", std::string("DevTools error")));
    return reply.value("result", json::object());
  }

 private:
  void read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) break;
      json msg = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!msg.is_object()) continue;
      if (msg.contains("id") && msg["id"].is_number_integer()) {
        int id = msg["id"].get<int>();
        std::lock_guard lock(mutex_);
        replies_[id] = std::move(msg);
        cv_.notify_all();
      } else if (events_) {
        events_(msg);
      }
    }
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    if (events_) events_(json{{"method", "hl.disconnected"}});
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::thread reader_;
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable cv_;
  std::map<int, json> replies_;
  int next_id_ = 0;
  bool closed_ = false;
  EventSink events_;
};

class ChromiumWindow final : public WindowHost, public std::enable_shared_from_this<ChromiumWindow> {
 public:
  explicit ChromiumWindow(ChromiumWindowOptions options) : options_(std::move(options)) {}
  ~ChromiumWindow() override { destroy(); }

  std::expected<void, std::string> launch(bool hidden) {
    std::lock_guard lock(launch_mutex_);
    std::error_code ec;
    std::filesystem::create_directories(options_.profile_dir, ec);
    std::filesystem::permissions(options_.profile_dir, std::filesystem::perms::owner_all, ec);
    auto port_file = options_.profile_dir / "DevToolsActivePort";
    std::filesystem::remove(port_file, ec);

    const WindowBounds& b = options_.initial;
    std::vector<std::string> argv = {
        options_.browser,
        "--app=" + options_.page_address,
        "--user-data-dir=" + options_.profile_dir.string(),
        "--remote-debugging-port=0",
        "--remote-allow-origins=http://127.0.0.1",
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
    if (options_.position_given) argv.push_back("--window-position=" + std::to_string(b.x) + "," + std::to_string(b.y));
    // The browser refuses to run as root with its sandbox.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    for (auto& extra : split_args(std::getenv("HL_BROWSER_EXTRA_ARGS"))) argv.push_back(extra);

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string log = (options_.profile_dir / "browser.log").string();
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only the standard streams go to the browser: none of our sockets
      // (the page bridge's listener among them) may outlive us in it.
      if (in_fd >= 0) ::dup2(in_fd, 0);
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      ::close_range(3, ~0u, 0);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    int fork_errno = errno;
    if (in_fd >= 0) ::close(in_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (pid < 0) return std::unexpected("The window's browser (" + options_.browser + ") could not start: " + std::strerror(fork_errno));
    pid_ = pid;
    reaper_ = std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper_.detach();

    // The browser writes its DevTools port and path once it listens.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::uint16_t port = 0;
    std::string path;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      int p = 0;
      if (in >> p >> path && p > 0) {
        port = static_cast<std::uint16_t>(p);
        break;
      }
      if (::kill(pid, 0) != 0) return std::unexpected(std::string("The window's browser ended at start; see ") + log);
      std::this_thread::sleep_for(50ms);
    }
    if (port == 0) return std::unexpected(std::string("The window's browser did not open its DevTools endpoint."));

    auto cdp = std::make_shared<Cdp>();
    std::weak_ptr<ChromiumWindow> weak = weak_from_this();
    auto opened = cdp->open(port, path, [weak](const json& ev) {
      if (auto self = weak.lock()) self->on_cdp_event(ev);
    });
    if (!opened) return std::unexpected(opened.error());
    (void)cdp->call("Target.setDiscoverTargets", {{"discover", true}});

    std::string target;
    while (std::chrono::steady_clock::now() < deadline && target.empty()) {
      auto targets = cdp->call("Target.getTargets");
      if (targets)
        for (auto& t : (*targets)["targetInfos"])
          if (t.is_object() && t.contains("type") && t["type"] == "page" && t.contains("targetId") && t["targetId"].is_string())
            target = t["targetId"].get<std::string>();
      if (target.empty()) std::this_thread::sleep_for(100ms);
    }
    if (target.empty()) return std::unexpected(std::string("The window's page did not open."));
    auto win = cdp->call("Browser.getWindowForTarget", {{"targetId", target}});
    if (!win) return std::unexpected(win.error());
    auto session = cdp->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    {
      std::lock_guard slock(state_mutex_);
      cdp_ = cdp;
      target_ = target;
      window_id_ = number(*win, "windowId");
      session_ = session ? (*session).value("sessionId", "") : "";
      hidden_ = hidden;
      gone_ = false;
      last_ = read_bounds((*win)["bounds"]);
    }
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

  void on_cdp_event(const json& ev) {
    std::string method = ev.value("method", "");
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
