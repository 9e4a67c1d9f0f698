// The program's window: a Chromium app window that this process launches
// (window_browser.cpp) and drives over its DevTools pipe: showing, hiding and
// sizing it, following its bounds, and telling the program when it closes or
// files are dropped on it (window_drops.cpp).

#include "platform/window.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devtools_pipe.hpp"
#include "window_browser.hpp"
#include "window_drops.hpp"

namespace hl::platform {
namespace {

using nlohmann::json;
using detail::Cdp;
using namespace std::chrono_literals;

constexpr auto kPollEvery = 250ms;

// Several threads meet here: the callers, the DevTools reader (on_cdp_event), the poller and one
// short thread per drop. state_mutex_ guards the fields that they share and is released before a
// DevTools call or an on_event callback, since the reader takes it as well. The object must be
// owned by a shared_ptr, because launch and on_drop_report use weak_from_this.
class ChromiumWindow final : public WindowHost, public std::enable_shared_from_this<ChromiumWindow> {
 public:
  explicit ChromiumWindow(ChromiumWindowOptions options) : options_(std::move(options)) {}
  ~ChromiumWindow() override { destroy(); }

  // Runs at the first start and again from show() after the window has closed. The new connection
  // is published in the fields only once the page is attached.
  std::expected<void, std::string> launch(bool hidden) {
    std::lock_guard lock(launch_mutex_);
    detail::prepare_profile(options_.profile_dir);
    const std::string log = (options_.profile_dir / "browser.log").string();
    auto browser =
        detail::spawn_browser(detail::browser_arguments(options_), detail::browser_environment(options_.profile_dir), log);
    if (!browser) return std::unexpected(browser.error());
    pid_ = browser->pid;
    // Collects the exit status. Without it an ended browser would stay a zombie that still answers
    // kill(pid, 0), and destroy would wait its full time. It captures only the pid, so it may
    // outlive the window.
    reaper_ = std::thread([pid = browser->pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper_.detach();

    auto cdp = std::make_shared<Cdp>();
    // The window owns the connection, so a strong reference in the connection's callback would
    // keep both alive in a cycle.
    std::weak_ptr<ChromiumWindow> weak = weak_from_this();
    cdp->open(browser->pipe, [weak](const json& ev) {
      if (auto self = weak.lock()) self->on_cdp_event(ev);
    });
    // At a first start or after a close gone_ is still true here, so a browser that ends now gives
    // an error return and no close event.
    auto page = detail::attach_page(*cdp, log);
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
    // After a relaunch the first poller is still running and picks up the new connection through
    // handles(). Assigning over a joinable thread would terminate the process.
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
    // Only a minimized window is restored, so showing a maximized one leaves it maximized.
    if (st && *st == "minimized") return set_state("normal");
    return {};
  }
  // Hiding is minimizing plus the hidden_ flag: after hide() is_visible() is false, while after
  // minimize() alone it stays true.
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
    // The result of restoring first is ignored; the maximize request decides what the caller gets.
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
      // A closed window answers with the last bounds recorded, so its place can still be read
      // afterwards.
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
    // A script that throws still gets a successful protocol answer; the exception shows only in
    // this member.
    if (r->contains("exceptionDetails")) return std::unexpected(std::string("The script failed."));
    // The result is JSON text: the string hi comes back with its quotes, and a script without a
    // value gives null.
    return (*r)["result"].value("value", json()).dump();
  }

  // Works once; later calls, the destructor's among them, return at the flag. gone_ is set before
  // the connection closes, so the disconnect is not reported as the user closing the window.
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
    // The poller can get here itself through an on_event callback, and a thread cannot join
    // itself.
    if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
    // kill with pid 0 would address our whole process group, so a window that never started a
    // browser skips this.
    if (pid > 0) {
      // Signal 0 only tests that the process exists. The browser gets 40 waits of 50 ms, about 2
      // seconds, to end before it is killed.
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
  // A null connection is how callers learn that the window is closed. The copied shared_ptr keeps
  // the connection alive through a call even if launch or destroy replaces it meanwhile. Callers
  // unpack the result by position, so the member order of Handles matters.
  Handles handles() {
    std::lock_guard lock(state_mutex_);
    if (gone_) return {nullptr, {}, {}, 0};
    return {cdp_, target_, session_, window_id_};
  }

  // A missing or non-integer member reads as 0.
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
    // An answer without a windowState counts as a normal window.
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
    // Linux file names may hold bytes that are not UTF-8, on which a default dump throws; the
    // replace handler substitutes them instead.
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
    // The weak reference lets a drop be abandoned if the window goes away before the thread starts
    // its work.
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
        // The session test discards reports that belong to an earlier browser's page.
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
      // Both flags are tested so that a disconnect during destroy, or after a close already
      // handled, is not taken for a new one.
      closed = !gone_ && !destroyed_;
    }
    if (!closed) return;
    WindowBounds last;
    {
      std::lock_guard lock(state_mutex_);
      // Closing can bring both a destroyed target and a disconnect. Testing and setting gone_
      // under one lock lets only the first of them send close_requested.
      if (gone_) return;
      gone_ = true;
      last = last_;
    }
    if (options_.on_event) options_.on_event(WindowEvent{WindowEventKind::close_requested, last});
  }

  // Compares the bounds every 250 ms and reports differences. It keeps looping while the window is
  // closed, so that a relaunched one is followed again.
  void poll_loop() {
    while (!stop_poll_) {
      std::this_thread::sleep_for(kPollEvery);
      auto [cdp, target, session, id] = handles();
      if (!cdp) continue;
      auto r = cdp->call("Browser.getWindowBounds", {{"windowId", id}});
      if (!r) continue;
      std::string st = (*r)["bounds"].is_object() ? (*r)["bounds"].value("windowState", "") : "";
      // Skipping minimized windows leaves last_ at the last place the window had on screen.
      if (st == "minimized") continue;
      WindowBounds now = read_bounds((*r)["bounds"]);
      WindowBounds before;
      {
        std::lock_guard lock(state_mutex_);
        before = last_;
        last_ = now;
      }
      if (!options_.on_event) continue;
      // Going from 800x600 to 1024x600 at the same place sends resized alone; a change of both
      // size and place in a normal window sends both events.
      if (now.width != before.width || now.height != before.height)
        options_.on_event(WindowEvent{WindowEventKind::resized, now});
      // Only a normal window's place is the user's choice.
      if (st == "normal" && (now.x != before.x || now.y != before.y))
        options_.on_event(WindowEvent{WindowEventKind::moved, now});
    }
  }

  ChromiumWindowOptions options_;
  // Held through a whole launch, which waits for the browser's answers. state_mutex_ could not
  // serve for that, as the reader needs it to handle events meanwhile.
  std::mutex launch_mutex_;
  std::mutex state_mutex_;
  std::shared_ptr<Cdp> cdp_;
  std::string target_;
  std::string session_;
  int window_id_ = 0;
  pid_t pid_ = 0;
  bool hidden_ = false;
  // Starts true, so calls are refused as closed until a launch has attached to a page.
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
    // A variable set to an empty string counts as no display.
    if (v && *v) return true;
  }
  return false;
}

std::expected<std::shared_ptr<WindowHost>, std::string> start_chromium_window(ChromiumWindowOptions options) {
  // Read before options is moved into the window.
  bool hidden = options.start_hidden;
  auto window = std::make_shared<ChromiumWindow>(std::move(options));
  if (auto launched = window->launch(hidden); !launched) {
    // A launch can fail after the browser has started; destroy then ends that process by its pid.
    window->destroy();
    return std::unexpected(launched.error());
  }
  return window;
}

}  // namespace hl::platform
