/*
 * Drives the main window and answers the shell commands the page sends. A command passes the
 * permission check on the caller's thread and then runs on a detached one, where it is split into
 * area and operation. The window host sits in one shared slot that start_window fills and
 * stop_window empties; other code fetches it afresh and has to cope with null. Closing, from the
 * page or the window's own event, ends in one function that hides or asks for termination. Links
 * and paths given at start, or by a second start, are kept or sent on to the page.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "platform/signals.hpp"
#include "shell/permissions.hpp"
#include "support/support_logs.hpp"
#include "ui_commands/dispatcher.hpp"

namespace hl::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kVersion = "1.0.1";
constexpr std::string_view kProductName = "Harborlume Desktop";
constexpr std::string_view kIdentifier = "com.harborlume.desktop";
// Answers 'empty' only when the root element has no children and the page is at least 15 s old; a
// page still loading, say 3 s old with nothing drawn, gives 'ok' and is not reloaded.
constexpr std::string_view kReadinessProbe =
    "(() => { const n = document.getElementById('root')?.childElementCount ?? 0; return n > 0 || performance.now() < 15000 ? 'ok' : 'empty'; })()";

// The reply carries JSON text, so an operation without a result answers "null".
platform::CommandReply ok(json value = nullptr) { return {true, value.dump()}; }
platform::CommandReply fail(std::string text) { return {false, std::move(text)}; }

platform::CommandReply from(const std::expected<void, std::string>& r) { return r ? ok() : fail(r.error()); }
platform::CommandReply from(const std::expected<bool, std::string>& r) { return r ? ok(*r) : fail(r.error()); }

// The window operations the page may call; a window that is not there
// answers as the shell does for a closed window.
platform::CommandReply window_command(std::string_view op, const json& /*args*/) {
  auto w = window();
  // Visibility is the one question with a true answer when there is no window; the check has to
  // stand before the general refusal below.
  if (op == "is_visible" && !w) return ok(false);
  if (!w) return fail("The window main is not open.");
  if (op == "minimize") return from(w->minimize());
  if (op == "unminimize") return from(w->unminimize());
  if (op == "maximize") return from(w->maximize());
  if (op == "unmaximize") return from(w->unmaximize());
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    auto m = w->is_maximized();
    if (!m) return fail(m.error());
    return from(*m ? w->unmaximize() : w->maximize());
  }
  if (op == "show") return from(w->show());
  if (op == "hide") return from(w->hide());
  if (op == "set_focus") return from(w->set_focus());
  if (op == "start_dragging") return from(w->start_dragging());
  if (op == "is_visible") return from(w->is_visible());
  if (op == "is_maximized") return from(w->is_maximized());
  if (op == "is_minimized") return from(w->is_minimized());
  // The reply does not wait for the close: ok means that it was asked for, while hiding or
  // quitting follows on another thread.
  if (op == "close") {
    // The same road as the window's own close button.
    spawn_detached("window close", [] { on_close_requested(ui_commands::managed_state()); });
    return ok();
  }
  // Outer and inner share the same bounds, so the page gets equal values for both.
  if (op == "outer_position" || op == "inner_position") {
    auto b = w->bounds();
    if (!b) return fail(b.error());
    return ok({{"x", b->x}, {"y", b->y}});
  }
  if (op == "outer_size" || op == "inner_size") {
    auto b = w->bounds();
    if (!b) return fail(b.error());
    return ok({{"width", b->width}, {"height", b->height}});
  }
  return fail("plugin:window|" + std::string(op) + " is not available in this build yet.");
}

platform::CommandReply run_shell_command(std::string_view name, const json& args) {
  auto bar = name.find('|');
  // "plugin:" is 7 characters long. In "plugin:window|hide" the bar is at 13, so the area is the 6
  // characters "window" and the operation is "hide". shell_command has already made sure of the
  // prefix and the bar, without which these offsets would be wrong.
  std::string_view area = name.substr(7, bar - 7);
  std::string_view op = name.substr(bar + 1);
  if (area == "window") return window_command(op, args);
  if (area == "app") {
    if (op == "version") return ok(std::string(kVersion));
    if (op == "name") return ok(std::string(kProductName));
    if (op == "identifier") return ok(std::string(kIdentifier));
  }
  if (area == "opener" && op == "open_url") {
    // The key is tested first because indexing a const json object with a missing key is
    // undefined, and the type because get<std::string> throws on anything but a string.
    if (!args.contains("url") || !args["url"].is_string()) return fail("invalid args `url` for command `open_url`: a text is needed");
    std::string url = args["url"].get<std::string>();
    // The scheme check comes before the link is handed to the desktop, so a refused link never
    // reaches shell_open.
    if (!opener_allows(url)) return fail(opener_refusal(url));
    return from(platform::shell_open(url));
  }
  if (area == "opener" && op == "reveal_item_in_dir") {
    if (!args.contains("path") || !args["path"].is_string()) return fail("invalid args `path` for command `reveal_item_in_dir`: a text is needed");
    return from(platform::show_in_folder(args["path"].get<std::string>()));
  }
  // The links are JSON text already; sending them through ok() would quote the list a second time
  // as one string.
  if (area == "deep-link" && op == "get_current") {
    std::string links = take_start_links();
    if (links != "null") out_line("🔗 Start link handed to the page");
    return {true, links};
  }
  return fail(std::string(name) + " is not available in this build yet.");
}

}  // namespace

namespace {
Global<std::vector<std::string>> START_LINKS;
// The window "main" (a browser app window on this host), or null while headless.
Global<std::shared_ptr<platform::WindowHost>> MAIN_WINDOW;
}  // namespace

void remember_start_links(std::span<const std::string> args) { START_LINKS.set(deep_links_in(args)); }

std::string take_start_links() {
  // Reading and emptying are one exchange, so a later call finds the list empty and answers
  // "null". The replace handler turns bytes that are not valid UTF-8 into the replacement
  // character, where a plain dump would throw.
  auto links = START_LINKS.exchange({});
  return links.empty() ? std::string("null") : json(links).dump(-1, ' ', false, json::error_handler_t::replace);
}

void set_window(std::shared_ptr<platform::WindowHost> w) { MAIN_WINDOW.set(std::move(w)); }
std::shared_ptr<platform::WindowHost> window() { return MAIN_WINDOW.get(); }

bool shell_command(platform::CommandCall call) {
  if (!call.name.starts_with("plugin:") || call.name.find('|') == std::string::npos) return false;
  // An empty std::function throws when called, so a call without an answer gets one that does
  // nothing.
  if (!call.answer) call.answer = [](platform::CommandReply) {};
  // With exceptions off, bad JSON yields a discarded value, which is not an object and becomes {}.
  // The lookups below rely on an object: value() throws on any other kind.
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  // The page names the window it calls from; every call comes from "main".
  std::string label = args.value("label", std::string("main"));
  // A refusal is answered right here, before any thread is started.
  if (auto refused = refuse_command(call.name, label)) {
    call.answer(fail(*refused));
    return true;
  }
  // Window operations wait on the browser: off the bridge's thread.
  spawn_detached("shell command", [call = std::move(call), args = std::move(args)] {
    call.answer(run_shell_command(call.name, args));
  });
  return true;
}

// Quits only when both are false; queued downloads keep the program alive even if the user does
// not want the tray.
CloseAction close_action(bool minimize_to_tray, bool downloads_queued) {
  return minimize_to_tray || downloads_queued ? CloseAction::hide : CloseAction::quit;
}

namespace {
std::atomic<bool> g_program_ending{false};
}  // namespace

void set_program_ending(bool ending) { g_program_ending.store(ending); }

void on_close_requested(const AppState& state) {
  // A Ctrl-C reaches the browser too: its window closes because the program
  // ends, and there is nothing to hide.
  if (g_program_ending.load()) return;
  // Without settings the window hides rather than quits.
  bool to_tray = state.settings ? state.settings->get().minimize_to_tray : true;
  const bool queued = PENDING_DOWNLOADS.read([](const auto& pending) { return !pending.empty(); });
  if (close_action(to_tray, queued) == CloseAction::hide) {
    if (auto w = window()) (void)w->hide();
    out_line("🫥 Window hidden to the tray");
    return;
  }
  // The main loop takes the shutdown steps and ends the process.
  platform::request_termination();
}

bool stash_send_with_paths(std::span<const std::string> args) {
  bool any = false;
  SEND_WITH_PATHS.update([&](std::vector<std::string>& list) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Starts at 1 because the first argument is the program path. From {"hl", "--autostart",
      // "/tmp/a.txt"} only the last is kept, provided it exists. A path already in the list is
      // added again.
      if (a.empty() || a.starts_with("-") || a.find("://") != std::string::npos) continue;
      std::error_code ec;
      // The overload with an error code does not throw; a path that cannot be examined is skipped
      // like a missing one.
      if (!fs::exists(a, ec)) continue;
      list.push_back(a);
      any = true;
    }
  });
  return any;
}

std::vector<std::string> deep_links_in(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string lower = args[i].substr(0, 13);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "harborlume://") out.push_back(args[i]);
  }
  return out;
}

void open_send_from_shell(std::span<const std::string> args, const std::string& /*cwd*/) {
  // Links go out first, so they reach the page even when the start turns out to be for the support
  // logs or there is no window.
  if (auto links = deep_links_in(args); !links.empty()) emit_event("deep-link://new-url", json(links).dump());
  // A second start for the support logs opens their folder and leaves the window as it is.
  if (support::open_logs_if_linked(args)) return;
  // Paths are stored before the window check: while headless they stay in SEND_WITH_PATHS. The
  // page is told only after the window is back, and only if this start added something.
  bool stashed = stash_send_with_paths(args);
  if (!window()) return;
  restore_window();
  if (stashed) emit_event("hl:open-send", "null");
}

void restore_window() {
  auto w = window();
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  // A window that reports itself maximized is taken out of that state first, so the maximize below
  // is a real change of state.
  if (auto m = w->is_maximized(); m && *m) (void)w->unmaximize();
  (void)w->maximize();
  (void)w->set_focus();
  // The probe waits for the page, so it runs on its own thread; the captured shared pointer keeps
  // the window host alive meanwhile.
  spawn_detached("UI restore watchdog", [w] {
    // The probe's call waits at most 5 s for the page.
    auto answer = w->evaluate(std::string(kReadinessProbe));
    std::string reason;
    if (!answer) reason = "did not answer";
    else if (answer->find("empty") != std::string::npos) reason = "rendered nothing";
    if (reason.empty()) return;
    std::string line = "🩹 UI " + reason + " after restore, reloading the webview";
    out_line(line);
    (void)w->reload();
  });
}

fs::path window_state_file() { return platform::harborlume_data_dir() / "window-state.json"; }

// Returns nothing for an unreadable or malformed file, and start_window then leaves the position
// unset. Only x and y are restored; the zeros stand in for a size that is not saved.
std::optional<platform::WindowBounds> load_window_state(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return std::nullopt;
  json doc = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  auto main = doc.is_object() ? doc.find("main") : doc.end();
  // The object test is repeated ahead of the iterator, so main is looked at only when it came from
  // a real lookup.
  if (!doc.is_object() || main == doc.end() || !main->is_object()) return std::nullopt;
  auto x = main->find("x"), y = main->find("y");
  // Whole numbers only: 12.5 or "12" rejects the saved position.
  if (x == main->end() || y == main->end() || !x->is_number_integer() || !y->is_number_integer()) return std::nullopt;
  // Read as long long so that the range is checked before the cast to int; a huge value would
  // otherwise be cut down and might look plausible.
  long long xv = x->get<long long>(), yv = y->get<long long>();
  // A position far off any screen is a damaged file, not a place to open at.
  if (xv < -20000 || xv > 20000 || yv < -20000 || yv > 20000) return std::nullopt;
  return platform::WindowBounds{static_cast<int>(xv), static_cast<int>(yv), 0, 0};
}

bool save_window_state(const fs::path& file, const platform::WindowBounds& b) {
  // Writes the shape load_window_state reads, for example {"main": {"x": 40, "y": 60}}.
  json doc = {{"main", {{"x", b.x}, {"y", b.y}}}};
  // The folder has to exist before the file is written; the file itself is readable and writable
  // by its owner only.
  if (!platform::make_private_dirs(file.parent_path())) return false;
  platform::AtomicWriteOptions opts;
  opts.mode = fs::perms::owner_read | fs::perms::owner_write;
  return platform::write_file_atomic(file, doc.dump(2) + "\n", opts).has_value();
}

bool start_window(const AppState& state, const std::string& page_address, bool autostart) {
  platform::ChromiumWindowOptions options;
  options.page_address = page_address;
  options.profile_dir = platform::harborlume_data_dir() / "webview";
  // An empty HL_BROWSER counts as unset.
  if (const char* b = std::getenv("HL_BROWSER"); b && *b) options.browser = b;
  if (auto saved = load_window_state(window_state_file())) {
    options.initial.x = saved->x;
    options.initial.y = saved->y;
    options.position_given = true;
  }
  options.start_hidden = autostart;
  // The callback outlives this function, so it holds its own copy of the state rather than the
  // caller's reference.
  options.on_event = [state](const platform::WindowEvent& ev) {
    if (ev.kind == platform::WindowEventKind::resized)
      emit_event("tauri://resize", json{{"width", ev.bounds.width}, {"height", ev.bounds.height}}.dump());
    if (ev.kind == platform::WindowEventKind::moved) (void)save_window_state(window_state_file(), ev.bounds);
    if (ev.kind == platform::WindowEventKind::drag_drop) emit_event("tauri://drag-drop", ev.payload);
    // The position is taken from the event before the close is acted on, which may hide the window
    // or end the program. The close itself runs on its own thread, so the event callback returns
    // at once.
    if (ev.kind == platform::WindowEventKind::close_requested) {
      (void)save_window_state(window_state_file(), ev.bounds);
      spawn_detached("window close", [state] { on_close_requested(state); });
    }
  };
  auto w = platform::start_chromium_window(std::move(options));
  if (!w) {
    say_warn("The window could not open (" + w.error() + "); running without one");
    return false;
  }
  // The window is published before it is shown, so code calling window() can find it from here on.
  set_window(*w);
  if (autostart) {
    out_line("🚀 Autostarted - running in tray (window hidden)");
  } else {
    show_main_window(*w);
  }
  return true;
}

void show_main_window(std::shared_ptr<platform::WindowHost> w, std::chrono::milliseconds settle) {
  (void)w->show();
  (void)w->maximize();
  (void)w->set_focus();
  // Which of it took only chooses a log line: nothing of the start waits for it.
  spawn_detached("main window report", [w = std::move(w), settle] { report_main_window(*w, settle); });
}

void report_main_window(platform::WindowHost& w, std::chrono::milliseconds settle) {
  // The window manager maximises a moment later, or never (Xvfb has none).
  const auto until = std::chrono::steady_clock::now() + settle;
  // A failed query counts as not maximized. With a settle of 1000 ms the loop asks about every 50
  // ms, some 20 times at most; with 0 only this first answer counts.
  bool maximized = w.is_maximized().value_or(false);
  while (!maximized && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    maximized = w.is_maximized().value_or(false);
  }
  const bool shown = w.is_visible().value_or(false);
  if (shown && maximized)
    say_ok("Main window shown and maximized");
  else if (shown)
    say_ok("Main window shown (not maximized: no window manager maximized it)");
  else
    say_warn("Main window opened, but it is not shown");
}

void stop_window() {
  // Taking the window out of the slot first makes window() return null from here on and a second
  // call do nothing.
  auto w = MAIN_WINDOW.exchange(nullptr);
  if (!w) return;
  // Bounds have to be read before destroy. A width of 0 is not taken for a real window, so the
  // position saved earlier stays.
  if (auto b = w->bounds(); b && b->width > 0) (void)save_window_state(window_state_file(), *b);
  w->destroy();
}

}  // namespace hl::shell
