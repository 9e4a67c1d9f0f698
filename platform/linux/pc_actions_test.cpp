// The PC actions against desktop services of the test's own: logind and the
// screen saver (the stand-ins of tools/session_services on private buses), a
// real pulseaudio with a null sink read back with pactl, a real mpv on MPRIS
// read back with playerctl.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pc_actions.hpp"
#include "platform/power.hpp"
#include "platform/testing/desktop_services.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;
using testing::DesktopServices;

// Names come in the order the calls were recorded; a record without a method gives an empty name,
// so it still counts in a comparison.
std::vector<std::string> methods(DesktopServices& s) {
  std::vector<std::string> out;
  for (const auto& c : s.calls()) out.push_back(c.value("method", ""));
  return out;
}

// The calls the stand-ins recorded, once as many as expected have been read
// from them (each is recorded before it is answered).
std::vector<std::string> methods(DesktopServices& s, const std::vector<std::string>& expected) {
  // Waiting for at least the expected number, not exactly that number, lets a surplus call reach
  // the caller's comparison. After five seconds the list is returned as it is, and the comparison
  // shows what is lacking.
  DesktopServices::wait_for([&] { return s.calls().size() >= expected.size(); }, std::chrono::seconds(5));
  return methods(s);
}

// The choice of services is one per process, so a test has to call choose_pc_actions after its
// DesktopServices are up, or its actions go to whatever was chosen before. A DesktopServices local
// to a test body is destroyed before TearDown runs, so the choice made there no longer sees it.
class PcActionsOnTheDesktop : public ::testing::Test {
 protected:
  // With the journal file removed first, its presence at the end of a test tells of that test's
  // own actions.
  void SetUp() override { fs::remove(host_actions_log_path()); }
  // What the next test finds: the journal of the tests' absent services.
  void TearDown() override { choose_pc_actions(); }
};

TEST_F(PcActionsOnTheDesktop, WithoutAnyServiceEveryFacilityIsJournalled) {
  // The reasons are those of power, media and volume, in that order. The lock's is not listed, as
  // it follows logind just as power does.
  EXPECT_EQ(pc_actions_description(choose_pc_actions()), "journal (no system bus, no session bus, no sound server)");
  auto locked = lock_workstation();
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, "");  // the journal is its record
  EXPECT_TRUE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, LockAndPowerAreLogindCalls) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  // The default options bring both buses but no sound server, so volume alone falls to the
  // journal.
  EXPECT_EQ(pc_actions_description(choose_pc_actions()), "logind, MPRIS, volume: journal (no sound server)");
  auto locked = lock_workstation();
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(*locked, "logind LockSession c2");
  EXPECT_TRUE(initiate_shutdown(false));
  EXPECT_TRUE(initiate_shutdown(true));
  EXPECT_TRUE(set_suspend_state(false));
  EXPECT_TRUE(set_suspend_state(true));
  // The order matters: the session is looked up before it is locked, and hibernate is the one
  // power action here that asks first, with CanHibernate before Hibernate.
  const std::vector<std::string> expected{"GetSessionByPID", "LockSession", "PowerOff", "Reboot", "Suspend",
                                          "CanHibernate",    "Hibernate"};
  EXPECT_EQ(methods(s, expected), expected);
  for (const auto& c : s.calls()) {
    if (c["method"] == "GetSessionByPID") {
      // logind finds the session by process ID, so it has to be given this process's own.
      EXPECT_EQ(c["args"][0], ::getpid());
    }
    if (c["method"] == "LockSession") {
      EXPECT_EQ(c["args"][0], "c2");
    }
    if (c["method"] == "PowerOff" || c["method"] == "Suspend") {
      EXPECT_EQ(c["args"][0], false) << "not interactive";
    }
  }
  // Volume is on the journal here, but no volume key was pressed, so nothing may have been
  // written.
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, RefusalsGiveTheDbusErrorNameAsTheCode) {
  struct Case {
    std::string name;
    std::string key;
    nlohmann::json value;
    bool hibernate;
    std::string code;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"sleep refused", "refuse", {"Suspend"}, false, "org.freedesktop.DBus.Error.AccessDenied", {"Suspend"}},
      {"hibernate refused", "refuse", {"Hibernate"}, true, "org.freedesktop.DBus.Error.AccessDenied",
       {"CanHibernate", "Hibernate"}},
      {"no hibernation", "can_hibernate", "na", true, "CanHibernate na", {"CanHibernate"}},
      {"hibernation not allowed", "can_hibernate", "no", true, "CanHibernate no", {"CanHibernate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopServices s({});
    ASSERT_EQ(s.failure(), "");
    ASSERT_TRUE(s.set(c.key, c.value));
    choose_pc_actions();
    auto r = set_suspend_state(c.hibernate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(methods(s, c.calls), c.calls);
  }
  DesktopServices s({});
  ASSERT_TRUE(s.set("refuse", {"PowerOff"}));
  choose_pc_actions();
  EXPECT_EQ(initiate_shutdown(false), std::unexpected(ActionCode("org.freedesktop.DBus.Error.AccessDenied")));
}

TEST_F(PcActionsOnTheDesktop, TheScreenSaverLocksWhereLogindRefusesOrIsAbsent) {
  // record is the beginning of the expected success text, and code is read only when the lock is
  // refused.
  struct Case {
    std::string name;
    DesktopServices::Options options;
    nlohmann::json settings;
    std::string record;  // empty: refused
    std::string code;
    std::vector<std::string> calls;
  };
  const std::string saver = "the screen saver's Lock";
  // Two routes lead to the screen saver. With logind on the bus, LogindLock is chosen and turns to
  // the screen saver itself, so logind's calls come before Lock. Without a system bus, decide
  // picks ScreenSaverLock outright and Lock is the only call. When there is no screen saver to
  // turn to, logind's own refusal is the code returned.
  const Case cases[] = {
      {"logind refuses", {}, {{"refuse", {"LockSession"}}}, saver, "", {"GetSessionByPID", "LockSession", "Lock"}},
      {"started outside a session: the user's display session", {}, {{"session", nullptr}}, "logind LockSession c2", "",
       {"GetSessionByPID", "GetUser", "LockSession"}},
      {"outside a session, no display session", {}, {{"session", nullptr}, {"display", nullptr}}, saver, "",
       {"GetSessionByPID", "GetUser", "Lock"}},
      {"both refuse", {}, {{"refuse", {"LockSession", "Lock"}}}, "", "org.freedesktop.DBus.Error.AccessDenied",
       {"GetSessionByPID", "LockSession", "Lock"}},
      {"logind refuses, no screen saver", {.screen_saver = false}, {{"refuse", {"LockSession"}}}, "",
       "org.freedesktop.DBus.Error.AccessDenied", {"GetSessionByPID", "LockSession"}},
      {"no system bus", {.system_bus = false}, nlohmann::json::object(), saver, "", {"Lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopServices s(c.options);
    ASSERT_EQ(s.failure(), "");
    for (const auto& [key, value] : c.settings.items()) ASSERT_TRUE(s.set(key, value));
    choose_pc_actions();
    auto r = lock_workstation();
    // This check has to stand beside the starts_with below: every text starts with an empty
    // record, so an unexpected success would pass there unnoticed.
    EXPECT_EQ(r.has_value(), !c.record.empty());
    if (r) {
      EXPECT_TRUE(r->starts_with(c.record)) << *r;
    } else {
      EXPECT_EQ(r.error(), c.code);
    }
    EXPECT_EQ(methods(s, c.calls), c.calls);
  }
  // A refused lock is reported as an error and is never passed on to the journal.
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, EachFacilityIsChosenOnItsOwn) {
  DesktopServices s({.system_bus = false});
  ASSERT_EQ(s.failure(), "");
  // With logind gone, the lock and power part ways: the screen saver can take the lock, but
  // nothing else here carries power.
  EXPECT_EQ(pc_actions_description(choose_pc_actions()),
            "screen saver (lock), power: journal (no system bus), MPRIS, volume: journal (no sound server)");
  EXPECT_TRUE(initiate_shutdown(false));  // journalled: nobody to power off
  EXPECT_TRUE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, TheSettingKeepsEveryFacilityInTheJournal) {
  // A sound server is started too, so that each facility has a real service the setting must
  // override.
  DesktopServices s({.sound_server = true});
  ASSERT_EQ(s.failure(), "");
  ::setenv("HL_PC_ACTIONS", "journal", 1);
  // The variable is read while choosing and the result is stored, so the actions below stay on the
  // journal although it is unset again right after.
  const std::string line = pc_actions_description(choose_pc_actions());
  ::unsetenv("HL_PC_ACTIONS");
  // All the reasons are the same text, and the description lists equal reasons once.
  EXPECT_EQ(line, "journal (HL_PC_ACTIONS=journal)");
  EXPECT_TRUE(lock_workstation());
  EXPECT_TRUE(initiate_shutdown(false));
  EXPECT_TRUE(press_key(0xAF));
  EXPECT_TRUE(s.calls().empty());
  EXPECT_EQ(s.pactl({"get-sink-volume", "@DEFAULT_SINK@"}).find("65536 / 100%") != std::string::npos, true);
}

// The default sink's volume in percent and its mute, as pactl reads them.
int sink_percent(DesktopServices& s) {
  const std::string v = s.pactl({"get-sink-volume", "@DEFAULT_SINK@"});
  const auto slash = v.find(" / ");
  // Skips the three characters of the first " / " and reads the number after it: "65536 / 100%"
  // gives 100, as atoi stops at the percent sign. Only the first channel is read, and -1 means no
  // volume was found in the output.
  return slash == std::string::npos ? -1 : std::atoi(v.c_str() + slash + 3);
}

TEST_F(PcActionsOnTheDesktop, VolumeKeysChangeTheDefaultSink) {
  DesktopServices s({.sound_server = true});
  ASSERT_EQ(s.failure(), "");
  EXPECT_EQ(pc_actions_description(choose_pc_actions()), "logind, MPRIS, PulseAudio");
  // Starting from 50% leaves room for the steps in both directions before a limit is met.
  s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "50%"});
  ASSERT_EQ(sink_percent(s), 50);
  struct Step {
    std::uint8_t key;
    int percent;
    std::string mute;
  };
  // The rows build on each other: 50 goes to 55, 60 and back to 55, then two mute presses switch
  // mute on and off without moving the volume. Reordering them changes the expected numbers.
  const Step steps[] = {
      {0xAF, 55, "Mute: no"},  {0xAF, 60, "Mute: no"}, {0xAE, 55, "Mute: no"},
      {0xAD, 55, "Mute: yes"}, {0xAD, 55, "Mute: no"},
  };
  for (const auto& st : steps) {
    auto r = press_key(st.key);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->find("PulseAudio"), std::string::npos) << *r;
    EXPECT_EQ(sink_percent(s), st.percent) << int(st.key);
    EXPECT_EQ(s.pactl({"get-sink-mute", "@DEFAULT_SINK@"}), st.mute);
  }
  // At full volume a step up stays there; at none a step down too.
  s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "98%"});
  // A step is 5 points, so 98 would become 103 and has to be held at 100.
  ASSERT_TRUE(press_key(0xAF));
  EXPECT_EQ(sink_percent(s), 100);
  ASSERT_TRUE(press_key(0xAF));
  EXPECT_EQ(sink_percent(s), 100);
  s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "2%"});
  // Likewise 2 less 5 has to end at 0.
  ASSERT_TRUE(press_key(0xAE));
  EXPECT_EQ(sink_percent(s), 0);
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, ASoundServerThatGoesAwayFailsTheKeyWithItsReason) {
  // Held by pointer so that the server can be stopped in the middle of the test.
  auto services = std::make_unique<DesktopServices>(DesktopServices::Options{.sound_server = true});
  ASSERT_EQ(services->failure(), "");
  choose_pc_actions();
  // Copied into a string, because the text getenv points to may change once the environment does.
  const std::string address = std::getenv("PULSE_SERVER");
  services.reset();
  const std::string left = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", address.c_str(), 1);  // the chosen server, now gone
  // Nothing has been chosen again since the server stopped, so the key still goes to PulseVolume,
  // which must return an error instead of journalling the press.
  auto r = press_key(0xAF);
  ::setenv("PULSE_SERVER", left.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("The sound server could not be reached"), std::string::npos) << r.error();
}

// A service that goes away after it was used leaves its facility refused,
// not journalled, and one that comes back (or appears) is used again.
TEST_F(PcActionsOnTheDesktop, AServiceThatGoesIsRefusedUntilItComesBack) {
  // Declared outside the block because the choice has to outlive the services it was made from.
  PcActions before;
  {
    DesktopServices s({.sound_server = true});
    ASSERT_EQ(s.failure(), "");
    before = choose_pc_actions();
    ASSERT_EQ(pc_actions_description(before), "logind, MPRIS, PulseAudio");
  }
  // decide is called directly and its result is not taken, so the stored choice stays as it was.
  // The flags in before keep each facility on its service, while the new reasons mark it refused.
  const PcActions gone = pc::decide(pc::probe_session(), &before);
  EXPECT_EQ(pc_actions_description(gone),
            "lock and power: refused (no system bus), media: refused (no session bus), volume: refused (no sound server)");
  // A second round starts from the refused choice itself: being refused must not count as never
  // having been used, or the facility would slip to the journal.
  EXPECT_EQ(pc_actions_description(pc::decide(pc::probe_session(), &gone)), pc_actions_description(gone));
  // Never used: the journal, as at start.
  EXPECT_EQ(pc_actions_description(pc::decide(pc::probe_session(), nullptr)),
            "journal (no system bus, no session bus, no sound server)");
  // Without a screen saver here, a lock that comes back can only be logind's.
  DesktopServices back({.screen_saver = false, .sound_server = true});
  ASSERT_EQ(back.failure(), "");
  EXPECT_EQ(pc_actions_description(pc::decide(pc::probe_session(), &gone)), "logind, MPRIS, PulseAudio");
  // logind gone, the screen saver there: it takes the lock.
  pc::Seen no_logind = pc::probe_session();
  // Only what concerns logind is altered; the sound server and the session bus are still seen as
  // they are.
  no_logind.logind_why = "no logind";
  no_logind.screen_saver = true;
  EXPECT_EQ(pc_actions_description(pc::decide(no_logind, &before)),
            "screen saver (lock), power: refused (no logind), MPRIS, PulseAudio");
}

TEST_F(PcActionsOnTheDesktop, PowerIsAskedWhetherItCanBeforeItIsDone) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  choose_pc_actions();
  EXPECT_TRUE(suspend_possible(false));
  EXPECT_TRUE(shutdown_possible(true));
  ASSERT_TRUE(s.set("can_power_off", "challenge"));  // polkit asks: it may go ahead
  EXPECT_TRUE(shutdown_possible(false));
  ASSERT_TRUE(s.set("can_suspend", "na"));
  EXPECT_EQ(suspend_possible(false), std::unexpected(ActionCode("CanSuspend na")));
  ASSERT_TRUE(s.set("refuse", {"CanReboot"}));
  EXPECT_EQ(shutdown_possible(true), std::unexpected(ActionCode("org.freedesktop.DBus.Error.AccessDenied")));
  // Asking must never set off the action itself, so none of the three may have been called.
  EXPECT_EQ(s.count_calls("Suspend") + s.count_calls("Reboot") + s.count_calls("PowerOff"), 0u);
}

// Without PULSE_SERVER and XDG_RUNTIME_DIR the sound server's client would
// make a folder of the user's in the shared temporary one: it is not started.
TEST_F(PcActionsOnTheDesktop, WithoutARuntimeFolderTheSoundServerIsNotLookedFor) {
  // PULSE_SERVER and TMPDIR have to be set when this test starts, since both are copied into
  // strings. XDG_RUNTIME_DIR may be missing, so it is kept as an optional and put back only if it
  // was there.
  const std::string left = std::getenv("PULSE_SERVER");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> runtime_left = runtime ? std::optional<std::string>(runtime) : std::nullopt;
  // An empty folder of its own serves as the temporary one, so that anything the sound client
  // creates would show up in it.
  const fs::path tmp = fs::path(std::getenv("TMPDIR")) / "no-runtime-folder";
  fs::create_directories(tmp);
  const std::string tmpdir_left = std::getenv("TMPDIR");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Both the choice and the key press happen while the variables are changed, as either could
  // start the client.
  const std::string line = pc_actions_description(choose_pc_actions());
  auto pressed = press_key(0xAF);
  ::setenv("PULSE_SERVER", left.c_str(), 1);
  ::setenv("TMPDIR", tmpdir_left.c_str(), 1);
  if (runtime_left) ::setenv("XDG_RUNTIME_DIR", runtime_left->c_str(), 1);
  EXPECT_NE(line.find("no runtime folder"), std::string::npos) << line;
  EXPECT_TRUE(pressed);  // journalled
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

TEST_F(PcActionsOnTheDesktop, MediaControlsReachThePlayerOnMpris) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  // Chosen before any player runs: the media service depends on the session bus answering, not on
  // a player, so one started later is found without choosing again.
  choose_pc_actions();
  // No player on the bus: nothing playing.
  auto none = current_media_session();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no media player"), std::string::npos) << none.error();

  ASSERT_TRUE(s.start_player()) << s.failure();
  auto session = current_media_session();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->record(), "MPRIS org.mpris.MediaPlayer2.mpv");
  EXPECT_EQ((*session)->playback_status(), MediaSession::kPlaying);
  EXPECT_EQ((*session)->try_toggle_play_pause(), true);
  // The player's state is polled through playerctl, a second client, so the check does not rest on
  // the session's own answer.
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"status"}) == "Paused"; }));
  // Paused, it is still the one the controls mean.
  auto again = current_media_session();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->playback_status(), 5);
  EXPECT_EQ((*again)->try_play(), true);
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"status"}) == "Playing"; }));
  // The skips go through the session obtained while paused, which shows that it stays usable after
  // playback resumes.
  EXPECT_EQ((*again)->try_skip_next(), true);
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"metadata", "title"}) == "second"; }));
  EXPECT_EQ((*again)->try_skip_previous(), true);
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"metadata", "title"}) == "first"; }));
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

}  // namespace
}  // namespace hl::platform
