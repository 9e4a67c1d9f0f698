/*
 * Checks what the command words do on the PC, in two settings. The plain tests read back the
 * journal file that the host-action layer writes, or hand in a fake media session. The
 * DesktopActions tests start private desktop services, call choose_pc_actions() while those are up
 * so that the actions bind to them, then look at the calls received or the state changed. Several
 * of these end by checking that the journal file does not exist, which shows that the word went to
 * a service and not to the journal.
 */
#include "commands/handler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/testing/desktop_services.hpp"

namespace hl {
namespace {

// Drops the first field of each line, up to the first space, and keeps the rest, so a line "X key
// 0xAF" gives "key 0xAF". A line without a space is kept whole, since npos + 1 wraps to 0. A file
// that does not exist gives an empty list.
std::vector<std::string> journal() {
  std::ifstream in(platform::host_actions_log_path());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// A session with scripted answers that notes each call. The log is a reference to the test's
// vector because smtc_media_control destroys the session before it returns, and the calls must
// still be readable then.
class FakeSession : public platform::MediaSession {
 public:
  FakeSession(std::vector<std::string>& log, bool toggle, int status) : log_(log), toggle_(toggle), status_(status) {}
  std::expected<bool, std::string> try_skip_next() override { return note("next", true); }
  // The one step that is refused whatever the case says; it covers a player that was reached but
  // said no.
  std::expected<bool, std::string> try_skip_previous() override { return note("prev", false); }
  std::expected<bool, std::string> try_toggle_play_pause() override { return note("toggle", toggle_); }
  std::expected<int, std::string> playback_status() override { log_.push_back("status"); return status_; }
  std::expected<bool, std::string> try_pause() override { return note("pause", true); }
  std::expected<bool, std::string> try_play() override { return note("play", true); }

 private:
  bool note(const char* what, bool result) {
    log_.push_back(what);
    return result;
  }
  std::vector<std::string>& log_;
  bool toggle_;
  int status_;
};

// Each case lists the exact calls in order. A toggle that succeeds must ask nothing more. A
// refused one reads the status and asks for the opposite: kPlaying leads to pause, 5 to play.
// "stop" opens a session but calls none of its steps, and still counts as a refusal.
TEST(MediaSession, PlayPauseFallsBackOnTheStatus) {
  struct Case {
    std::string op;
    bool toggle;
    int status;
    bool result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"playpause", true, 0, true, {"toggle"}},
      {"playpause", false, platform::MediaSession::kPlaying, true, {"toggle", "status", "pause"}},
      {"playpause", false, 5, true, {"toggle", "status", "play"}},  // paused
      {"next", false, 0, true, {"next"}},
      {"prev", false, 0, false, {"prev"}},
      {"stop", false, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // A fresh log for each case, so that the calls of one case do not show up in the next.
    std::vector<std::string> calls;
    auto source = [&]() -> std::expected<std::unique_ptr<platform::MediaSession>, std::string> {
      return std::make_unique<FakeSession>(calls, c.toggle, c.status);
    };
    EXPECT_EQ(smtc_media_control(c.op, source).has_value(), c.result);
    EXPECT_EQ(calls, c.calls);
  }
  // With no session to be had, the source's own error text must come back unchanged.
  auto none = []() -> std::expected<std::unique_ptr<platform::MediaSession>, std::string> {
    return std::unexpected(std::string("no session"));
  };
  EXPECT_EQ(smtc_media_control("playpause", none), std::unexpected(std::string("no session")));
}

// The journal is removed first because the final check compares its whole content. The refused
// words, "media_stop" and "Lock" with a capital, must leave no line in it: five accepted words,
// five lines.
TEST(Actions, KeysLockAndUnknownWordsOnTheHost) {
  std::filesystem::remove(platform::host_actions_log_path());
  EXPECT_TRUE(media_key_action("volume_up"));
  EXPECT_TRUE(media_key_action("volume_down"));
  EXPECT_TRUE(media_key_action("media_mute"));  // the volume-mute key, not a media key
  EXPECT_TRUE(media_key_action("media_next"));
  EXPECT_FALSE(media_key_action("media_stop"));
  EXPECT_TRUE(in_app_action("lock"));
  EXPECT_EQ(in_app_action("Lock"), std::unexpected(std::string("Unknown command")));
  EXPECT_EQ(journal(), (std::vector<std::string>{"key 0xAF", "key 0xAE", "key 0xAD", "media next", "lock"}));
}

// The call returns success although the action fails, because success only means that the thread
// was started. The lambda refers to locals of the test, so the test waits for `ran` before it
// leaves.
TEST(Actions, PowerActionRunsLaterOnItsOwnThread) {
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  auto r = spawn_power_action("sleep", [&]() -> std::expected<void, std::string> {
    std::lock_guard lock(m);
    ran = true;
    // Notified with the mutex held: the waiting test cannot go on and destroy `cv` until this call
    // is over and the lock is released.
    cv.notify_all();
    return std::unexpected(std::string("suspend failed (1)"));  // only printed by the thread
  }, std::chrono::milliseconds(0));
  EXPECT_TRUE(r);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
}

// Calls the four functions directly, on this thread and without the delay, so the journal can be
// read straight afterwards.
TEST(Actions, PowerActionsReachTheJournal) {
  std::filesystem::remove(platform::host_actions_log_path());
  EXPECT_TRUE(power_shutdown());
  EXPECT_TRUE(power_restart());
  EXPECT_TRUE(power_sleep());
  EXPECT_TRUE(power_hibernate());
  EXPECT_EQ(journal(), (std::vector<std::string>{"shutdown", "restart", "sleep", "hibernate"}));
}

// run_power_action works on the calling thread, so all its output is there when it returns. The
// second action succeeds and must print nothing, which is why the captured text is exactly one
// line.
TEST(PowerAction, FailureIsReportedWithLabel) {
  testing::internal::CaptureStderr();
  run_power_action("Lock failed", []() -> std::expected<void, std::string> { return std::unexpected("denied"); },
                   std::chrono::milliseconds(0));
  run_power_action("Sleep failed", []() -> std::expected<void, std::string> { return {}; },
                   std::chrono::milliseconds(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "❌ Lock failed: denied\n");
}


// The same actions against desktop services of the test's own (see
// platform/testing_desktop_services.hpp): what the phone's words reach.
class DesktopActions : public ::testing::Test {
 protected:
  // A journal left by an earlier test would make the "does not exist" checks at the end of these
  // tests fail.
  void SetUp() override { std::filesystem::remove(platform::host_actions_log_path()); }
  // The services are gone by now: the next test finds the journal.
  void TearDown() override { platform::choose_pc_actions(); }
};

using platform::testing::DesktopServices;

// Points a variable at a service that the test has just taken away, and puts
// the value the services left back at the end.
class PointedAt {
 public:
  // Keeps only the pointer to the name, so the name must outlive the object; the string literals
  // used here do. An unset variable leaves saved_ empty, and the destructor then unsets it again
  // instead of setting it to "".
  PointedAt(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~PointedAt() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(DesktopActions, LockAtOnceAndPowerWordsAfterTheDelayArriveAsLogindCalls) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  platform::choose_pc_actions();
  EXPECT_TRUE(in_app_action("lock"));
  // Called on the calling thread, before the reply: the stand-in has it (it
  // records a call before answering it).
  EXPECT_TRUE(s.wait_call("LockSession"));
  struct Case {
    std::string word, method;
  };
  for (const Case& c : {Case{"shutdown", "PowerOff"}, Case{"restart", "Reboot"}, Case{"sleep", "Suspend"},
                        Case{"hibernate", "Hibernate"}}) {
    SCOPED_TRACE(c.word);
    // Taken before the word is given, so the measured time covers the whole delay: the call may
    // not arrive sooner than 600 ms after this. Waiting for each call before the next word keeps
    // the detached threads from overlapping.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(in_app_action(c.word));
    ASSERT_TRUE(s.wait_call(c.method));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kPowerActionDelay);
  }
  EXPECT_FALSE(std::filesystem::exists(platform::host_actions_log_path()));
}

TEST_F(DesktopActions, RefusalsGiveTheFailureLines) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.set("refuse", {"LockSession", "Lock", "Suspend"}));
  ASSERT_TRUE(s.set("can_hibernate", "na"));
  platform::choose_pc_actions();
  EXPECT_EQ(in_app_action("lock"), std::unexpected(std::string("lock failed (org.freedesktop.DBus.Error.AccessDenied)")));
  testing::internal::CaptureStderr();
  // Run directly, not through in_app_action, which would turn "hibernate" down before
  // power_hibernate was reached. The zero delay and the calling thread keep the output inside the
  // capture.
  run_power_action("sleep", power_sleep, std::chrono::milliseconds(0));
  run_power_action("hibernate", power_hibernate, std::chrono::milliseconds(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "❌ sleep: suspend failed (org.freedesktop.DBus.Error.AccessDenied)\n"
            "❌ hibernate: suspend failed (CanHibernate na)\n");
  // The "na" answer alone decides: Hibernate itself is never sent.
  EXPECT_EQ(s.count_calls("Hibernate"), 0u);
}

// What can be known before the answer is checked before it: a power word
// that logind says it cannot do is refused with the reason, and nothing is
// started.
TEST_F(DesktopActions, PowerWordsLogindCannotDoAreRefusedBeforeTheAnswer) {
  struct Case {
    std::string word, key, answer, error, method;
  };
  const Case cases[] = {
      {"sleep", "can_suspend", "no", "suspend failed (CanSuspend no)", "Suspend"},
      {"hibernate", "can_hibernate", "na", "suspend failed (CanHibernate na)", "Hibernate"},
      {"restart", "can_reboot", "no", "shutdown failed (CanReboot no)", "Reboot"},
      {"shutdown", "can_power_off", "na", "shutdown failed (CanPowerOff na)", "PowerOff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // New services for each case, so that an answer set for one word does not affect the next.
    DesktopServices s({});
    ASSERT_EQ(s.failure(), "");
    ASSERT_TRUE(s.set(c.key, c.answer));
    platform::choose_pc_actions();
    EXPECT_EQ(in_app_action(c.word), std::unexpected(c.error));
    // Waits 600 + 200 = 800 ms, longer than the power delay. A thread started by mistake would
    // have made its call by then, so a count of 0 means something.
    std::this_thread::sleep_for(kPowerActionDelay + std::chrono::milliseconds(200));
    EXPECT_EQ(s.count_calls(c.method), 0u);
  }
  // logind gone from a bus it was chosen on: refused, with the reason.
  auto gone = std::make_unique<DesktopServices>(DesktopServices::Options{});
  ASSERT_EQ(gone->failure(), "");
  platform::choose_pc_actions();
  // Copied while the services are alive, as the variable changes when they go. PointedAt then sets
  // it back to the dead bus; otherwise the word could reach whatever bus the environment named
  // before.
  const std::string address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  gone.reset();
  PointedAt bus("DBUS_SYSTEM_BUS_ADDRESS", address);
  EXPECT_EQ(in_app_action("sleep"), std::unexpected(std::string("suspend failed (no system bus)")));
}

TEST_F(DesktopActions, AVolumeWordTheSoundServerDidNotTakeIsRefusedWithItsReason) {
  auto services = std::make_unique<DesktopServices>(DesktopServices::Options{.sound_server = true});
  ASSERT_EQ(services->failure(), "");
  platform::choose_pc_actions();
  const std::string address = std::getenv("PULSE_SERVER");
  services.reset();
  PointedAt server("PULSE_SERVER", address);  // the chosen server, now gone
  testing::internal::CaptureStderr();
  auto r = media_key_action("volume_up");
  // The reason must come out twice: returned to the caller and printed on stderr. The printed line
  // has the word in front of it, so the test searches for the reason inside it.
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The sound server could not be reached: ")) << r.error();
  EXPECT_NE(said.find(r.error()), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(platform::host_actions_log_path()));
}

// Starts without a player to get the refusal and its line, then starts one and goes through each
// word and back: Playing to Paused to Playing, "first" to "second" to "first". The player's state
// is polled because it may change after the call has returned.
TEST_F(DesktopActions, MediaWordsReachThePlayerAndNoPlayerGivesTheLine) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  platform::choose_pc_actions();
  testing::internal::CaptureStderr();
  EXPECT_EQ(media_key_action("media_playpause"),
            std::unexpected(std::string("There is no media player on the session bus.")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "⚠️ SMTC playpause failed (nothing playing?): There is no media player on the session bus.\n");
  ASSERT_TRUE(s.start_player()) << s.failure();
  EXPECT_TRUE(media_key_action("media_playpause"));
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"status"}) == "Paused"; }));
  EXPECT_TRUE(media_key_action("media_playpause"));
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"status"}) == "Playing"; }));
  EXPECT_TRUE(media_key_action("media_next"));
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"metadata", "title"}) == "second"; }));
  EXPECT_TRUE(media_key_action("media_prev"));
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"metadata", "title"}) == "first"; }));
  EXPECT_FALSE(std::filesystem::exists(platform::host_actions_log_path()));
}

TEST_F(DesktopActions, VolumeWordsChangeTheDefaultOutput) {
  DesktopServices s({.sound_server = true});
  ASSERT_EQ(s.failure(), "");
  platform::choose_pc_actions();
  // A known starting level makes the steps countable: one step up gives 40 + 5 = 45%, two steps
  // down give 45 - 10 = 35%. The mute word flips the state, so the second press undoes the first.
  s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "40%"});
  EXPECT_TRUE(media_key_action("volume_up"));
  EXPECT_NE(s.pactl({"get-sink-volume", "@DEFAULT_SINK@"}).find("/  45% /"), std::string::npos);
  EXPECT_TRUE(media_key_action("volume_down"));
  EXPECT_TRUE(media_key_action("volume_down"));
  EXPECT_NE(s.pactl({"get-sink-volume", "@DEFAULT_SINK@"}).find("/  35% /"), std::string::npos);
  EXPECT_TRUE(media_key_action("media_mute"));
  EXPECT_EQ(s.pactl({"get-sink-mute", "@DEFAULT_SINK@"}), "Mute: yes");
  EXPECT_TRUE(media_key_action("media_mute"));
  EXPECT_EQ(s.pactl({"get-sink-mute", "@DEFAULT_SINK@"}), "Mute: no");
  EXPECT_FALSE(std::filesystem::exists(platform::host_actions_log_path()));
}

}  // namespace
}  // namespace hl
