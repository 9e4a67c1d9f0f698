/*
 * Exercises the desktop shell through its public functions: the command table and opener scope,
 * closing and showing the window, the tray, second starts, the saved window position and the
 * single-instance hand-over. A recording window is installed with set_window, the shell is driven
 * through shell_command or a direct call, and the recorded calls are compared in order. The
 * current window, SEND_WITH_PATHS, the program-ending flag and the remembered start links are
 * process-wide, so a test that changes one of them resets it before it ends. Tests that need files
 * work in a folder of their own from temp_dir and remove it at the end.
 */
#include "shell/shell.hpp"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/globals.hpp"
#include "platform/single_instance.hpp"
#include "shell/permissions.hpp"
#include "shell/setup.hpp"

namespace hl::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window that records what it was asked.
class RecordingWindow : public platform::WindowHost {
 public:
  // Call names in the order they arrived. Tests compare the whole vector, so one extra or swapped
  // call fails them.
  std::vector<std::string> calls;
  bool maximized = false;
  // Changed by tests alone: show and hide note their call but leave this flag as it is.
  bool visible = true;
  std::mutex m;
  // Takes the lock because the shell may call the window from another thread, as in the start-up
  // test, which runs show_main_window through std::async.
  void note(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
  }
  // Returns a copy made under the lock, so a comparison never looks at the vector while note is
  // growing it.
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return calls;
  }
  // The comma operator runs note for its effect and then yields an empty expected, which means
  // success; the same form serves the other recorded calls.
  std::expected<void, std::string> show() override { return note("show"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> hide() override { return note("hide"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> minimize() override { return note("minimize"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> unminimize() override { return note("unminimize"), std::expected<void, std::string>{}; }
  // The flag changes at once, as though a window manager had obeyed, so a later is_maximized sees
  // the new state.
  std::expected<void, std::string> maximize() override { maximized = true; return note("maximize"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> unmaximize() override { maximized = false; return note("unmaximize"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> set_focus() override { return note("set_focus"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> reload() override { return note("reload"), std::expected<void, std::string>{}; }
  std::expected<void, std::string> start_dragging() override { return note("start_dragging"), std::expected<void, std::string>{}; }
  std::expected<bool, std::string> is_visible() override { return visible; }
  std::expected<bool, std::string> is_maximized() override { return maximized; }
  std::expected<bool, std::string> is_minimized() override { return false; }
  std::expected<platform::WindowBounds, std::string> bounds() override { return platform::WindowBounds{10, 20, 800, 600}; }
  std::expected<std::string, std::string> evaluate(const std::string&) override { return std::string("\"ok\""); }
  void destroy() override {}
};

// Runs one shell command and turns its callback into a return value: the answer fulfils a promise
// and the caller waits on the future. The callback holds p by reference, so it must have run
// before this function returns; get() sees to that by blocking until a reply exists. After 5 s
// without one the expectation fails, but get() still waits. A command has to answer exactly once,
// since setting a promise twice throws.
platform::CommandReply call(const std::string& name, const std::string& args = "{}") {
  std::promise<platform::CommandReply> p;
  auto f = p.get_future();
  platform::CommandCall c;
  c.name = name;
  c.args_json = args;
  c.answer = [&p](platform::CommandReply r) { p.set_value(std::move(r)); };
  // True means the shell took the command on, not that it worked: a refused command also returns
  // true here and arrives as a reply with ok false.
  EXPECT_TRUE(shell_command(std::move(c)));
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  return f.get();
}

// Gives a test an empty folder whose name holds the process id, so runs side by side do not share
// one. Whatever an earlier process with the same id left there is removed first.
fs::path temp_dir(const std::string& name) {
  // Tests run with their own TMPDIR under the build tree, which nothing creates in advance.
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; taken as it is, it would make the folder relative to the
  // working directory.
  const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  fs::create_directories(base);
  fs::path d = base / ("hl-shell-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(ShellPermissions, TableHoldsTheWindowsCommandsAndRefusesTheRest) {
  // The exact count makes adding or removing a command a deliberate change in this test as well.
  EXPECT_EQ(allowed_shell_commands().size(), 115u);
  for (const char* allowed : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                              "plugin:window|start_dragging", "plugin:window|unminimize", "plugin:opener|open_url"})
    EXPECT_EQ(refuse_command(allowed, "main"), std::nullopt) << allowed;
  // The refusal is compared as whole text with the command's name inside, because the same text
  // becomes the body of the reply.
  for (const char* refused : {"plugin:window|set_size", "plugin:window|set_always_on_top", "plugin:notification|notify",
                              "plugin:window|create", "plugin:webview|set_webview_zoom"})
    EXPECT_EQ(refuse_command(refused, "main"), "Command " + std::string(refused) + " not allowed by ACL");
  // Another window would be refused everything; the program's own commands are never looked up.
  EXPECT_TRUE(refuse_command("plugin:window|minimize", "other").has_value());
  EXPECT_EQ(refuse_command("get_settings", "other"), std::nullopt);
}

// In these cases the scheme decides: web, mail and phone links pass, while a local file, a
// settings page, the program's own scheme, a script and an empty string do not.
TEST(ShellPermissions, OpenerScope) {
  for (const char* url : {"https://example.test/x", "http://a", "mailto:a@b.test", "tel:+123"}) EXPECT_TRUE(opener_allows(url));
  for (const char* url : {"file:///etc/passwd", "ms-settings:x", "harborlume://x", "javascript:1", ""})
    EXPECT_FALSE(opener_allows(url)) << url;
}

TEST(ShellCommands, WindowOperationsReachTheWindowAndRefusalsChangeNothing) {
  auto w = std::make_shared<RecordingWindow>();
  set_window(w);
  EXPECT_TRUE(call("plugin:window|minimize", R"({"label":"main"})").ok);
  // No label is given, and the command still reaches the window. The flag starts false, so the
  // first toggle must maximize; that sets it to true, and the second toggle must unmaximize.
  EXPECT_TRUE(call("plugin:window|toggle_maximize").ok);
  EXPECT_TRUE(call("plugin:window|toggle_maximize").ok);
  auto refused = call("plugin:window|set_size", R"({"label":"main"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "Command plugin:window|set_size not allowed by ACL");
  // The command itself is allowed, so it is the label of another window that gets it refused.
  EXPECT_FALSE(call("plugin:window|minimize", R"({"label":"second"})").ok);
  // Five window commands leave three calls: neither refusal touched the window.
  EXPECT_EQ(w->taken(), (std::vector<std::string>{"minimize", "maximize", "unmaximize"}));
  // This reply is JSON text, hence the quotes inside the string. A new version number has to be
  // entered here too.
  EXPECT_EQ(call("plugin:app|version").body, "\"1.0.1\"");
  set_window(nullptr);
}

// Uses refused links alone, so a passing run opens no outside program.
TEST(ShellCommands, OpenerRefusesLinksOutsideItsScope) {
  auto no = call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.body, "Not allowed to open url file:///etc/passwd");
  // A number where the URL string belongs must come back as a failed reply, not as an exception or
  // as silence.
  EXPECT_FALSE(call("plugin:opener|open_url", R"({"url":5})").ok);
}

TEST(ShellClose, HidesWhileKeptInTrayOrDownloadsWait) {
  // Either reason is enough to hide the window; quitting needs both to be false.
  EXPECT_EQ(close_action(true, false), CloseAction::hide);
  EXPECT_EQ(close_action(false, true), CloseAction::hide);
  EXPECT_EQ(close_action(true, true), CloseAction::hide);
  EXPECT_EQ(close_action(false, false), CloseAction::quit);
}

TEST(ShellClose, AClosingWindowIsHiddenAndSaidSoOnlyWhileTheProgramRuns) {
  auto w = std::make_shared<RecordingWindow>();
  set_window(w);
  const AppState state;  // no settings: kept in the tray
  // While the program is ending, a close request must neither print the line nor call hide, even
  // though these settings would keep the window in the tray.
  set_program_ending(true);
  testing::internal::CaptureStdout();
  on_close_requested(state);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(w->taken().empty());
  // Cleared for the second half of the test and for the tests after it, since the flag outlives
  // this test.
  set_program_ending(false);
  testing::internal::CaptureStdout();
  on_close_requested(state);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "🫥 Window hidden to the tray\n");
  EXPECT_EQ(w->taken(), std::vector<std::string>{"hide"});
  set_window(nullptr);
}

TEST(ShellWindow, SaysShownAndMaximizedOnlyWhenItIs) {
  // A window whose maximize succeeds as a call yet changes nothing, as when no window manager is
  // running. It shows that the report goes by is_maximized and not by the result of maximize.
  class NoWindowManager final : public platform::WindowHost {
   public:
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> hide() override { return {}; }
    std::expected<void, std::string> minimize() override { return {}; }
    std::expected<void, std::string> unminimize() override { return {}; }
    std::expected<void, std::string> maximize() override { return {}; }  // asked, never done
    std::expected<void, std::string> unmaximize() override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    std::expected<void, std::string> reload() override { return {}; }
    std::expected<void, std::string> start_dragging() override { return {}; }
    std::expected<bool, std::string> is_visible() override { return visible; }
    std::expected<bool, std::string> is_maximized() override { return false; }
    std::expected<bool, std::string> is_minimized() override { return false; }
    std::expected<platform::WindowBounds, std::string> bounds() override { return platform::WindowBounds{}; }
    std::expected<std::string, std::string> evaluate(const std::string&) override { return std::string(); }
    void destroy() override {}
    bool visible = true;
  };
  // Captures both streams around one report and joins them, stdout first, so a case compares the
  // text without caring which stream the line went to.
  auto lines = [](platform::WindowHost& w) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With no settle time the report has to judge the window as it is now, so the cases run
    // without waiting.
    report_main_window(w, 0ms);
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  };
  RecordingWindow managed;
  // Set by hand, because the report only asks for the state and does not maximize anything itself.
  managed.maximized = true;
  EXPECT_EQ(lines(managed), "✅ Main window shown and maximized\n");
  NoWindowManager bare;
  EXPECT_EQ(lines(bare), "✅ Main window shown (not maximized: no window manager maximized it)\n");
  // The window is now neither shown nor maximized, and only the first of the two is reported.
  bare.visible = false;
  EXPECT_EQ(lines(bare), "⚠️ Main window opened, but it is not shown\n");
}

TEST(ShellWindow, StartUpDoesNotWaitForTheWindowManager) {
  // A window manager that maximises only when the test lets it: showing the
  // window returns at once, and the line follows once it has maximised.
  class LateWindowManager final : public RecordingWindow {
   public:
    // The test fulfils maximise to let the window become maximised. The window fulfils reported
    // when it is first asked whether it is visible, which tells the test that the report has got
    // that far.
    std::promise<void> maximise, reported;
    // Shared, because is_maximized may ask it many times. It is initialised from maximise and so
    // must stay declared after it.
    std::shared_future<void> maximised = maximise.get_future().share();
    std::expected<bool, std::string> is_maximized() override {
      // A wait of zero is a poll: it tells whether the promise has been fulfilled without holding
      // up the caller.
      return maximised.wait_for(0s) == std::future_status::ready;
    }
    std::expected<bool, std::string> is_visible() override {
      // The question may come more than once, but a promise can be set only once, so just the
      // first call signals.
      std::call_once(once, [this] { reported.set_value(); });
      return true;
    }
    std::once_flag once;
  };
  auto w = std::make_shared<LateWindowManager>();
  auto reported = w->reported.get_future();
  // Runs on a thread of its own, with a settle time of ten minutes, so a show that waited would
  // miss the 30 s limit below instead of blocking the test. The lambda's copy of w keeps the
  // window alive for that thread.
  auto shown = std::async(std::launch::async, [w] { show_main_window(w, std::chrono::minutes(10)); });
  // Far longer than the show itself takes, far shorter than the settle time.
  const bool returned = shown.wait_for(30s) == std::future_status::ready;
  // maximize is already noted although is_maximized still answers false: the request goes out at
  // once, and only its effect is late.
  EXPECT_EQ(w->taken(), (std::vector<std::string>{"show", "maximize", "set_focus"}));
  // A future from std::async waits for its task when it is destroyed, so the release has to come
  // before the test can leave, even when the check failed.
  w->maximise.set_value();  // also ends a show that waited
  EXPECT_TRUE(returned) << "start-up waited for the window manager";
  EXPECT_EQ(reported.wait_for(30s), std::future_status::ready);
}

TEST(ShellSecondStart, StashesOnlyExistingPathsAndFindsLinks) {
  fs::path dir = temp_dir("stash");
  std::ofstream(dir / "a.txt") << "x";
  // The list is process-wide, so it is emptied first in case another test left paths in it.
  SEND_WITH_PATHS.set({});
  std::vector<std::string> args = {(dir / "a.txt").string(), (dir / "a.txt").string(), "--autostart",
                                   "harborlume://support-logs", "file://" + (dir / "a.txt").string(),
                                   (dir / "missing").string(), ""};
  EXPECT_TRUE(stash_send_with_paths(args));
  // The first argument is the program's own path and never stashed.
  EXPECT_EQ(SEND_WITH_PATHS.get(), (std::vector<std::string>{(dir / "a.txt").string()}));
  EXPECT_EQ(deep_links_in(args), (std::vector<std::string>{"harborlume://support-logs"}));
  SEND_WITH_PATHS.set({});
  fs::remove_all(dir);
}

TEST(ShellStartLinks, ThePageGetsTheLinksOfTheStartOnce) {
  // Only the third of the four arguments is a link, so the first answer is a list of one.
  remember_start_links(std::vector<std::string>{"/opt/harborlume", "--autostart", "harborlume://auth-callback?code=1", "/tmp/a.txt"});
  auto first = call("plugin:deep-link|get_current");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.body, R"(["harborlume://auth-callback?code=1"])");
  // A reload of the page does not use the link again; a start without one answers null.
  EXPECT_EQ(call("plugin:deep-link|get_current").body, "null");
  // A start without links also leaves nothing behind for the tests that follow.
  remember_start_links(std::vector<std::string>{"/opt/harborlume"});
  EXPECT_EQ(call("plugin:deep-link|get_current").body, "null");
}

TEST(ShellSecondStart, RestoresTheWindowAndRaisesOpenSendOnlyForPaths) {
  fs::path dir = temp_dir("restore");
  std::ofstream(dir / "b.txt") << "x";
  auto w = std::make_shared<RecordingWindow>();
  // Starts maximized, so that the restore has to pass through unmaximize before it maximizes
  // again.
  w->maximized = true;
  set_window(w);
  SEND_WITH_PATHS.set({});
  open_send_from_shell(std::vector<std::string>{"/prog", (dir / "b.txt").string()}, "/");
  // A window that was not maximized gets no unmaximize call, as the tray test shows with the same
  // steps.
  EXPECT_EQ(w->taken(), (std::vector<std::string>{"show", "unminimize", "unmaximize", "maximize", "set_focus"}));
  EXPECT_EQ(SEND_WITH_PATHS.get().size(), 1u);
  // The support-logs link leaves the window as it was; a link that only
  // begins like it is a second start like any other.
  w->calls.clear();
  open_send_from_shell(std::vector<std::string>{"/prog", "harborlume://support-logs"}, "/");
  EXPECT_TRUE(w->taken().empty());
  open_send_from_shell(std::vector<std::string>{"/prog", "harborlume://support-logsXYZ/../../etc/passwd"}, "/");
  // The first restore ended with maximize, so the flag is true again and the same five calls are
  // due.
  EXPECT_EQ(w->taken(), (std::vector<std::string>{"show", "unminimize", "unmaximize", "maximize", "set_focus"}));
  set_window(nullptr);
  SEND_WITH_PATHS.set({});
  fs::remove_all(dir);
}

TEST(ShellTray, MenuShowsHidesAndKnowsOnlyItsItems) {
  auto menu = tray_menu();
  // Stops the test on a wrong size, because the lines below index both items.
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].id, "show_hide");
  EXPECT_EQ(menu[0].text, "Show/Hide Window");
  EXPECT_EQ(menu[1].id, "quit");
  EXPECT_EQ(menu[1].text, "Quit Harborlume");
  EXPECT_TRUE(menu[0].enabled && menu[1].enabled);

  auto w = std::make_shared<RecordingWindow>();
  set_window(w);
  on_tray_menu_event("show_hide");
  EXPECT_EQ(w->taken(), (std::vector<std::string>{"hide"}));
  w->calls.clear();
  // The recorded hide did not change the flag, so it is lowered by hand; the same menu item must
  // now show the window instead.
  w->visible = false;
  on_tray_menu_event("show_hide");
  EXPECT_EQ(w->taken(), (std::vector<std::string>{"show", "unminimize", "maximize", "set_focus"}));
  w->calls.clear();
  // An id that is not in the menu must be ignored and not fall through to one of the real actions.
  on_tray_menu_event("about");
  EXPECT_TRUE(w->taken().empty());
  set_window(nullptr);
  on_tray_menu_event("show_hide");  // no window: nothing to do
}

TEST(ShellSendWith, EntriesHoldTheRegistryValues) {
  // The space in the path is the point: without quotes the command line would break apart at it.
  const std::string exe = "/opt/Harbor Lume/harborlume_desktop";
  // Files and folders get the same three values: the menu text, the icon as the quoted program
  // with index 0, and the command, where Windows puts the clicked path in place of %1. That is
  // quoted as well, for paths with spaces. The order of the list is part of the check.
  const std::vector<RegistryValue> want = {
      {R"(Software\Classes\*\shell\Harborlume)", "", "Send with Harborlume"},
      {R"(Software\Classes\*\shell\Harborlume)", "Icon", "\"/opt/Harbor Lume/harborlume_desktop\",0"},
      {R"(Software\Classes\*\shell\Harborlume\command)", "", "\"/opt/Harbor Lume/harborlume_desktop\" \"%1\""},
      {R"(Software\Classes\Directory\shell\Harborlume)", "", "Send with Harborlume"},
      {R"(Software\Classes\Directory\shell\Harborlume)", "Icon", "\"/opt/Harbor Lume/harborlume_desktop\",0"},
      {R"(Software\Classes\Directory\shell\Harborlume\command)", "", "\"/opt/Harbor Lume/harborlume_desktop\" \"%1\""},
  };
  auto got = send_with_values(exe);
  // Stops the test on a different size, since the loop runs to the size of want and would read
  // past the end of a shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
  }
}

TEST(ShellWindowState, KeepsThePositionAndRefusesDamagedFiles) {
  fs::path dir = temp_dir("state");
  fs::path file = dir / "window-state.json";
  EXPECT_EQ(load_window_state(file), std::nullopt);
  // A negative y is valid, as on a screen placed above the main one, and must come back unchanged.
  ASSERT_TRUE(save_window_state(file, {140, -30, 900, 700}));
  auto back = load_window_state(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, 140);
  EXPECT_EQ(back->y, -30);
  // The mask drops the special bits; what remains must be exactly 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Covers no content, a wrong top-level type, a coordinate given as text, one out of range and
  // none at all. 99999999 fits a 32-bit int, so only a range check can refuse it.
  for (const char* bad : {"", "[]", "{\"main\":{\"x\":\"1\",\"y\":2}}", "{\"main\":{\"x\":99999999,\"y\":2}}", "{\"main\":{}}"}) {
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before it is loaded.
    std::ofstream(file) << bad;
    EXPECT_EQ(load_window_state(file), std::nullopt) << bad;
  }
  fs::remove_all(dir);
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  fs::path dir = temp_dir("instance");
  // Nothing has created the run folder yet; the first claim has to do it.
  fs::path sock = dir / "run" / "instance.sock";
  std::promise<platform::SecondStart> got;
  // The handler passes the message on through a promise held by reference, which takes one value,
  // so exactly one hand-over may arrive here.
  auto first = platform::claim_single_instance(sock, {{"/prog"}, "/"}, [&](platform::SecondStart s) { got.set_value(std::move(s)); });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->role, platform::InstanceRole::first);
  // The second claim comes from the same process: the socket settles the role, not the process id.
  // No handler is given, as this side only sends.
  auto second = platform::claim_single_instance(sock, {{"/prog", "/tmp/x", "harborlume://support-logs"}, "/home"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, platform::InstanceRole::handed_over);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto s = f.get();
  EXPECT_EQ(s.args, (std::vector<std::string>{"/prog", "/tmp/x", "harborlume://support-logs"}));
  EXPECT_EQ(s.cwd, "/home");
  // Must come before the next claim, which would otherwise be handed to this instance too.
  first->instance->stop();
  // A socket left behind by a copy that ended is taken over.
  std::ofstream(sock) << "";
  auto again = platform::claim_single_instance(sock, {{"/prog"}, "/"}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->role, platform::InstanceRole::first);
  again->instance->stop();
  fs::remove_all(dir);
}

TEST(SingleInstance, HandOverMessagesAreChecked) {
  EXPECT_TRUE(platform::parse_second_start(R"({"args":["/p","x"],"cwd":"/"})"));
  // The text comes from another process, so its shape is checked: an object, args a list of
  // strings and cwd a string. Each of these breaks one of those rules.
  for (const char* bad : {"", "[]", R"({"args":"x"})", R"({"args":[1]})", R"({"args":[],"cwd":3})"})
    EXPECT_FALSE(platform::parse_second_start(bad)) << bad;
}

}  // namespace
}  // namespace hl::shell
