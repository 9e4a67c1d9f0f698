// The PC actions against desktop services of the test's own: logind and the
// screen saver (the stand-ins of tools/session_services on private buses), a
// real pulseaudio with a null sink read back with pactl, a real mpv on MPRIS
// read back with playerctl.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/power.hpp"
#include "platform/testing/desktop_services.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;
using testing::DesktopServices;

std::vector<std::string> methods(DesktopServices& s) {
  std::vector<std::string> out;
  for (const auto& c : s.calls()) out.push_back(c.value("method", ""));
  return out;
}

// The calls the stand-ins recorded, once as many as expected have been read
// from them (each is recorded before it is answered).
std::vector<std::string> methods(DesktopServices& s, const std::vector<std::string>& expected) {
  DesktopServices::wait_for([&] { return s.calls().size() >= expected.size(); }, std::chrono::seconds(5));
  return methods(s);
}

class PcActionsOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(host_actions_log_path()); }
  // What the next test finds: the journal of the tests' absent services.
  void TearDown() override { choose_pc_actions(); }
};

TEST_F(PcActionsOnTheDesktop, WithoutAnyServiceEveryFacilityIsJournalled) {
  EXPECT_EQ(pc_actions_description(choose_pc_actions()), "journal (no system bus, no session bus, no sound server)");
  auto locked = lock_workstation();
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, "");  // the journal is its record
  EXPECT_TRUE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, LockAndPowerAreLogindCalls) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  EXPECT_EQ(pc_actions_description(choose_pc_actions()), "logind, MPRIS, volume: journal (no sound server)");
  auto locked = lock_workstation();
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(*locked, "logind LockSession c2");
  EXPECT_TRUE(initiate_shutdown(false));
  EXPECT_TRUE(initiate_shutdown(true));
  EXPECT_TRUE(set_suspend_state(false));
  EXPECT_TRUE(set_suspend_state(true));
  const std::vector<std::string> expected{"GetSessionByPID", "LockSession", "PowerOff", "Reboot", "Suspend",
                                          "CanHibernate",    "Hibernate"};
  EXPECT_EQ(methods(s, expected), expected);
  for (const auto& c : s.calls()) {
    if (c["method"] == "GetSessionByPID") {
      EXPECT_EQ(c["args"][0], ::getpid());
    }
    if (c["method"] == "LockSession") {
      EXPECT_EQ(c["args"][0], "c2");
    }
    if (c["method"] == "PowerOff" || c["method"] == "Suspend") {
      EXPECT_EQ(c["args"][0], false) << "not interactive";
    }
  }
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
  struct Case {
    std::string name;
    DesktopServices::Options options;
    nlohmann::json settings;
    std::string record;  // empty: refused
    std::string code;
    std::vector<std::string> calls;
  };
  const std::string saver = "the screen saver's Lock";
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
    EXPECT_EQ(r.has_value(), !c.record.empty());
    if (r) {
      EXPECT_TRUE(r->starts_with(c.record)) << *r;
    } else {
      EXPECT_EQ(r.error(), c.code);
    }
    EXPECT_EQ(methods(s, c.calls), c.calls);
  }
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, EachFacilityIsChosenOnItsOwn) {
  DesktopServices s({.system_bus = false});
  ASSERT_EQ(s.failure(), "");
  EXPECT_EQ(pc_actions_description(choose_pc_actions()),
            "screen saver (lock), power: journal (no system bus), MPRIS, volume: journal (no sound server)");
  EXPECT_TRUE(initiate_shutdown(false));  // journalled: nobody to power off
  EXPECT_TRUE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, TheSettingKeepsEveryFacilityInTheJournal) {
  DesktopServices s({.sound_server = true});
  ASSERT_EQ(s.failure(), "");
  ::setenv("HL_PC_ACTIONS", "journal", 1);
  const std::string line = pc_actions_description(choose_pc_actions());
  ::unsetenv("HL_PC_ACTIONS");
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
  return slash == std::string::npos ? -1 : std::atoi(v.c_str() + slash + 3);
}

TEST_F(PcActionsOnTheDesktop, VolumeKeysChangeTheDefaultSink) {
  DesktopServices s({.sound_server = true});
  ASSERT_EQ(s.failure(), "");
  EXPECT_EQ(pc_actions_description(choose_pc_actions()), "logind, MPRIS, PulseAudio");
  s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "50%"});
  ASSERT_EQ(sink_percent(s), 50);
  struct Step {
    std::uint8_t key;
    int percent;
    std::string mute;
  };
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
  ASSERT_TRUE(press_key(0xAF));
  EXPECT_EQ(sink_percent(s), 100);
  ASSERT_TRUE(press_key(0xAF));
  EXPECT_EQ(sink_percent(s), 100);
  s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "2%"});
  ASSERT_TRUE(press_key(0xAE));
  EXPECT_EQ(sink_percent(s), 0);
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(PcActionsOnTheDesktop, ASoundServerThatGoesAwayFailsTheKeyWithItsReason) {
  auto services = std::make_unique<DesktopServices>(DesktopServices::Options{.sound_server = true});
  ASSERT_EQ(services->failure(), "");
  choose_pc_actions();
  const std::string address = std::getenv("PULSE_SERVER");
  services.reset();
  ::setenv("PULSE_SERVER", address.c_str(), 1);  // the chosen server, now gone
  auto r = press_key(0xAF);
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("The sound server could not be reached"), std::string::npos) << r.error();
}

TEST_F(PcActionsOnTheDesktop, MediaControlsReachThePlayerOnMpris) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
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
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"status"}) == "Paused"; }));
  // Paused, it is still the one the controls mean.
  auto again = current_media_session();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->playback_status(), 5);
  EXPECT_EQ((*again)->try_play(), true);
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"status"}) == "Playing"; }));
  EXPECT_EQ((*again)->try_skip_next(), true);
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"metadata", "title"}) == "second"; }));
  EXPECT_EQ((*again)->try_skip_previous(), true);
  EXPECT_TRUE(DesktopServices::wait_for([&] { return s.playerctl({"metadata", "title"}) == "first"; }));
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

}  // namespace
}  // namespace hl::platform
