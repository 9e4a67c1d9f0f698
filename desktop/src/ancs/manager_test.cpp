/*
 * Runs the real manager on a second thread against a simulated phone and checks what comes out:
 * status events, saved config, log lines, toasts and Control Point writes. A test builds a
 * Mirroring, arranges the phone, calls start, then sends commands and polls for their effects,
 * because the manager works concurrently. The phone must be arranged before start, or changed
 * later under its mutex as some tests do. Config and log are real files and SIGNED_OUT outlives a
 * test, so the fixture resets them before its manager runs.
 */
#include "ancs/manager.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "ancs/commands.hpp"
#include "ancs/config.hpp"
#include "ancs/protocol.hpp"
#include "ancs/session.hpp"
#include "ancs/testing/sim_phone.hpp"
#include "ancs/testing/status_backend.hpp"
#include "ancs/status.hpp"
#include "core/json.hpp"
#include "testing/files.hpp"

namespace hl::ancs {
namespace {

using namespace std::chrono_literals;
using testing::Attrs;
using testing::SimPhone;
using Tag = AncsCommandTag;

// Every wait of the mirroring code shortened a hundredfold: 5 s retries take 50 ms.
constexpr double kScale = 0.01;

// The manager on its own thread with a simulated phone.
struct Mirroring {
  // The manager's thread uses this by reference, so the thread must be joined before the members
  // are destroyed.
  testing::World world;
  std::shared_ptr<SimPhone> phone = std::make_shared<SimPhone>();
  // Destroying a joinable std::thread terminates the program, so stop() has to run on every path
  // out of a test.
  std::thread thread;

  // Gives the phone two notifications that take different routes to an app name: UID 1 belongs to
  // an app in the built-in table, while the name for UID 2 has to be asked of the phone.
  Mirroring() {
    // The loopback backend (testing::status_backend) accepts every phase.
    world.ancs.ANCS_COMMAND_TX.set(nullptr);
    // The sign-in test ends with this flag set, which would otherwise keep the next manager off.
    SIGNED_OUT.set(false);
    std::filesystem::create_directories(ancs_config_path().parent_path());
    std::filesystem::remove(ancs_config_path());
    // start() waits for a line in this log, so a line left by an earlier manager would end that
    // wait too soon.
    std::filesystem::remove(ancs_log_path());
    phone->notifications[1] = Attrs{.app_id = "com.apple.MobileSMS", .title = "Anna", .message = "Lunch?"};
    phone->notifications[2] = Attrs{.app_id = "com.example.notes", .title = "", .message = "Buy milk"};
    // Differs from "notes", which fallback_app_name would give, so a test can tell the phone's
    // answer from the fallback.
    phone->app_names["com.example.notes"] = "Notes Pro";
  }
  // Also covers a test that returns early from a failed ASSERT.
  ~Mirroring() {
    stop();
  }

  // A test of a bond the phone no longer holds sets this.
  bool bond_removed = false;

  // Saves the config before the thread exists, so the manager finds it when it loads; without one
  // it starts from no file. Returns once the log shows the manager is up, since a command sent
  // earlier could fail with "ANCS manager not running".
  void start(std::optional<AncsConfig> config = std::nullopt) {
    if (config) save_ancs_config(*config);
    // A saved address stands for an existing bond, so the phone must agree that it is paired
    // unless the test wants the two sides to differ.
    if (config && config->address && !bond_removed) phone->paired = true;
    set_this_pc_uuid("pc-1");
    // The thread holds its own shared_ptr to the phone but only a plain pointer to the fixture,
    // which therefore must stay in place until stop().
    thread = std::thread([this, p = phone] { run_ancs_manager(world.ancs, testing::sim_host(p), kScale); });
    wait_until([this] { return log().find("manager up") != std::string::npos; }, "the manager to start");
  }
  // The manager returns only when its channel closes, so the sender is dropped before the join,
  // which would otherwise block forever. Does nothing if start() was never called or the thread is
  // already joined.
  void stop() {
    if (!thread.joinable()) return;
    world.ancs.ANCS_COMMAND_TX.set(nullptr);  // the last sender: the manager's channel closes
    thread.join();
  }

  // A failed ASSERT returns from this helper only; the test itself carries on to its next step.
  void send(AncsCommand c) { ASSERT_TRUE(send_ancs_command(world.ancs, c)); }

  // Polls on the test's thread until the condition holds or the limit passes. A timeout records a
  // failure and returns normally, so code that follows must not assume the condition is true. With
  // waits scaled by 0.01, the default 5 s covers 500 s of the manager's own waiting.
  template <class F>
  void wait_until(F f, const std::string& what, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "timed out waiting for " << what << "; status " << write_compact(ancs_get_status(world.ancs))
                      << "; log:\n"
                      << test_support::read_text_file(ancs_log_path());
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  // Returns at once if the phase already holds, so a test expecting the same phase a second time
  // must first wait for a sign of the change between.
  void wait_phase(const std::string& phase) {
    // The event goes out just after the status is stored: wait for both.
    wait_until([&] { return ancs_get_status(world.ancs).phase == phase && !phases().empty() && phases().back() == phase; },
               "phase " + phase);
  }
  // Folds neighbouring events with the same phase, as an event may change only the message. For
  // example off, scanning, scanning, pairing gives three entries, while a phase that comes back
  // later is listed again.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (auto& p : world.window->payloads("ancs:status")) {
      auto j = nlohmann::json::parse(p);
      std::string ph = j["phase"];
      if (out.empty() || out.back() != ph) out.push_back(ph);
    }
    return out;
  }
  std::string log() const { return test_support::read_text_file(ancs_log_path()); }
  // Counts matches that don't overlap. The text sought must not be empty, because the search moves
  // on by its length.
  std::size_t count_in_log(const std::string& line) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }
  std::size_t list_size() const { return world.ancs.ANCS_NOTIFICATIONS.get().size(); }
};

// The default address is the one the simulated phone reports during setup, so a manager started
// with this config reconnects to that phone without scanning.
AncsConfig bonded(std::uint64_t address = 0xA1B2C3D4E5F6) {
  return AncsConfig{.enabled = true, .address = address, .device_name = "iPhone 15"};
}

// Tells apart the two ways a send fails: no sender installed yet, and a sender whose receiver is
// gone.
TEST(Commands, BeforeTheManagerRuns) {
  AncsFeature ancs;
  EXPECT_EQ(send_ancs_command(ancs, {Tag::enable}).error(), "ANCS manager not running");
  auto [tx, rx] = CommandChannel::make({});
  // The receiver is then moved into a scope that ends at once, which closes the channel while the
  // sender stays installed.
  install_command_sender(ancs, tx);
  { auto gone = std::move(rx); }
  EXPECT_EQ(send_ancs_command(ancs, {Tag::enable}).error(), "channel closed");
}

// Starts with no config file, so the whole path from off to a live session is run and the bond it
// makes must be saved.
TEST(Manager, SetupFindsPairsAndConnects) {
  Mirroring m;
  m.start();
  EXPECT_EQ(ancs_get_status(m.world.ancs).phase, "off");
  m.send({Tag::enable});
  m.wait_phase("connected");
  // The whole sequence is compared, so a skipped, extra or reordered phase fails; wait_phase has
  // made sure the last event is already there.
  EXPECT_EQ(m.phases(), (std::vector<std::string>{"off", "scanning", "pairing", "connecting", "connected"}));
  auto config = load_ancs_config();
  EXPECT_EQ(config, (AncsConfig{.enabled = true, .address = 0xA1B2C3D4E5F6, .device_name = "iPhone 15"}));
  bool code_shown = false;
  for (auto& p : m.world.window->payloads("ancs:status"))
    code_shown = code_shown || p.find("\"message\":\"CODE 123456\"") != std::string::npos;
  EXPECT_TRUE(code_shown);
  auto log = m.log();
  for (const char* line : {"manager up (enabled=false, bonded=false)", "scanning for iPhone advertisement\xE2\x80\xA6",
                           "iPhone found (A1B2C3D4E5F6) - pairing\xE2\x80\xA6", "pairing code: 123456",
                           "pairing (authenticated) result: DevicePairingResultStatus(0)",
                           "bonded with iPhone 15 (A1B2C3D4E5F6)", "battery initial: 80%",
                           "session established - subscriptions live"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The authenticated attempt succeeded, so the second, weaker one must not have been tried.
  EXPECT_EQ(log.find("encryption fallback"), std::string::npos);
}

// Only the authenticated attempt is made to fail; the encryption-only one then succeeds, and the
// weaker bond is marked in the config and in the status message.
TEST(Manager, AnUnauthenticatedFallbackBondIsMarked) {
  Mirroring m;
  m.phone->authenticated_result = platform::ble::PairingStatus::authentication_failure;
  m.start();
  m.send({Tag::enable});
  m.wait_phase("connected");
  EXPECT_EQ(load_ancs_config().bond_unauthenticated, true);
  EXPECT_EQ(ancs_get_status(m.world.ancs).message, std::string(kUnauthenticatedBondNote));
  EXPECT_NE(m.log().find("pairing (encryption fallback) result: DevicePairingResultStatus(0)"), std::string::npos);
}

// Each case breaks setup at a different step: setting the scan filter, finding the phone, and
// pairing. All must end in the error phase with mirroring off in both the status and the file.
TEST(Manager, SetupFailures) {
  struct Case {
    const char* what;
    std::function<void(SimPhone&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"the scan filter cannot be set", [](SimPhone& p) { p.filter_fails = true; },
       "BLE scan filter: filter refused (sim)"},
      {"no phone with the app's pairing screen", [](SimPhone& p) { p.advert_has_service = false; },
       "Couldn't find your iPhone. Keep the Harborlume pairing screen open on the phone and try again."},
      {"the user declines on the phone",
       [](SimPhone& p) {
         // Both attempts have to fail: with the first alone, the fallback would bond and the setup
         // would go on to connect.
         p.authenticated_result = platform::ble::PairingStatus::failed;
         p.encryption_result = platform::ble::PairingStatus::failed;
       },
       "Pairing didn't complete (status DevicePairingResultStatus(19)). Tap Pair on the iPhone prompt and try again."},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case removes the config and log of the case before it.
    Mirroring m;
    c.arrange(*m.phone);
    m.start();
    m.send({Tag::enable});
    m.wait_phase("error");
    EXPECT_EQ(ancs_get_status(m.world.ancs).message, c.message) << c.what;
    EXPECT_FALSE(ancs_get_status(m.world.ancs).enabled);
    EXPECT_FALSE(load_ancs_config().enabled) << c.what;
  }
}

// Mirroring is enabled but no phone is bonded, so the manager heads for setup and stops at the
// radio check.
TEST(Manager, BluetoothOffWaitsForEnable) {
  Mirroring m;
  m.phone->radio_on = false;
  m.start(AncsConfig{.enabled = true});
  m.wait_phase("bluetooth_off");
  EXPECT_EQ(ancs_get_status(m.world.ancs).message, "Turn on Bluetooth on this PC, then try again.");
  m.send({Tag::enable});  // still off
  // Nothing is expected to change, so there is no event to wait for; at this scale 20 ms stands
  // for 2 s of the manager's time.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ancs_get_status(m.world.ancs).phase, "bluetooth_off");
  {
    // The manager's thread is running now, so the phone is changed under its lock.
    std::lock_guard lock(m.phone->mutex);
    m.phone->radio_on = true;
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ancs_get_status(m.world.ancs).phase, "bluetooth_off") << "turning the radio on alone does not restart";
  m.send({Tag::enable});
  m.wait_phase("connected");
}

// With no session to pause, Pause saves enabled as false, unlike a pause in a session, which
// leaves it true.
TEST(Manager, PauseDuringSetupSwitchesMirroringOff) {
  Mirroring m;
  m.phone->radio_on = false;
  m.start(AncsConfig{.enabled = true});
  m.wait_phase("bluetooth_off");
  m.send({Tag::pause});
  m.wait_phase("off");
  EXPECT_FALSE(load_ancs_config().enabled);
}

// The saved config stays enabled and bonded throughout, as the log line shows; the status reports
// mirroring as not enabled because the user is signed out.
TEST(Manager, StartsOffWhileSignedOutAndResumesAtSignIn) {
  Mirroring m;
  SIGNED_OUT.set(true);
  m.start(bonded());
  m.wait_phase("off");
  EXPECT_FALSE(ancs_get_status(m.world.ancs).enabled);
  EXPECT_TRUE(ancs_get_status(m.world.ancs).paired);
  EXPECT_NE(m.log().find("manager up (enabled=true, bonded=true)"), std::string::npos);
  // Cleared before the command, so the manager sees the user signed in when Resume wakes it.
  SIGNED_OUT.set(false);
  m.send({Tag::resume});
  m.wait_phase("connected");
  SIGNED_OUT.set(true);  // sign-out: the flag first, then Pause
  m.send({Tag::pause});
  m.wait_phase("off");
  EXPECT_TRUE(load_ancs_config().enabled) << "a pause in a session keeps mirroring on for the next sign-in";
}

TEST(Manager, NotificationsReachTheListAndActionsWriteTheControlPoint) {
  Mirroring m;
  m.phone->reply_chunk = 7;  // replies split over several values
  m.start(bonded());
  m.wait_phase("connected");
  // The arguments are event id, flags, category and UID: an added notification of category 4 with
  // UID 1.
  m.phone->send_notification(0, 0, 4, 1);
  m.phone->send_notification(0, 0, 0, 2);
  m.wait_until([&] { return m.list_size() == 2; }, "two notifications");
  auto list = m.world.ancs.ANCS_NOTIFICATIONS.get();
  // The later arrival comes first in the list, while the toasts below are in order of arrival.
  EXPECT_EQ(list[0].uid, 2u);
  EXPECT_EQ(list[0].app_name, "Notes Pro");
  EXPECT_EQ(list[1].app_name, "Messages");
  EXPECT_EQ(list[1].category, 4);
  m.wait_until([&] { return m.world.toast_list().size() == 2; }, "two toasts");
  auto toasts = m.world.toast_list();
  ASSERT_EQ(toasts.size(), 2u);
  // The title joins app name and notification title with a middle dot; UID 2 has an empty title,
  // so its toast shows the app name alone.
  EXPECT_EQ(toasts[0].title, "Messages \xC2\xB7 Anna");
  EXPECT_EQ(toasts[0].body, "Lunch?");
  EXPECT_EQ(toasts[1].title, "Notes Pro");

  m.phone->notifications[1].title = "Anna B";
  m.phone->send_notification(1, 0, 4, 1);
  m.wait_until([&] { return m.world.ancs.ANCS_NOTIFICATIONS.get()[1].title == "Anna B"; }, "the modified notification");
  EXPECT_EQ(m.world.toast_list().size(), 2u) << "a modification raises no toast";

  // The command's second field is the action and the third the UID. Dismiss is sent with action 0
  // but must still write the negative action, 1.
  m.send({Tag::dismiss, 0, 1});
  m.send({Tag::perform, 0, 2});
  // This UID is not in the list and is written all the same; its four different bytes also show
  // the byte order.
  m.send({Tag::perform, 1, 0x01020304});
  // Four writes came before the actions: attributes for UIDs 1 and 2, the display name of
  // com.example.notes, and attributes again for the modified UID 1. Messages is in the built-in
  // table and needs no request. Three actions make seven.
  m.wait_until([&] { return m.phone->writes().size() == 7; }, "the action writes");
  auto writes = m.phone->writes();
  EXPECT_EQ(writes[4], (Bytes{0x02, 0x01, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(writes[5], (Bytes{0x02, 0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(writes[6], (Bytes{0x02, 0x04, 0x03, 0x02, 0x01, 0x01}));

  m.send({Tag::clear_all});
  m.wait_until([&] { return m.phone->writes().size() == 9; }, "clear all");
  writes = m.phone->writes();
  EXPECT_EQ(writes[7], (Bytes{0x02, 0x02, 0, 0, 0, 0x01})) << "newest first";
  EXPECT_EQ(writes[8], (Bytes{0x02, 0x01, 0, 0, 0, 0x01}));
  EXPECT_EQ(m.list_size(), 2u) << "entries leave only when the phone removes them";
  // Event 2 is a removal, which drops UID 2 from the list without a write to the phone.
  m.phone->send_notification(2, 0, 0, 2);
  m.wait_until([&] { return m.list_size() == 1; }, "the removal");

  m.phone->set_battery(42);
  m.wait_until([&] { return !m.world.window->payloads("ancs:battery").empty() &&
                            m.world.window->payloads("ancs:battery").back() == "42"; },
               "the battery level");
  EXPECT_EQ(m.world.window->payloads("ancs:battery").front(), "80");
}

// Checks that a lost link clears the list, and that the next session fills it from what the phone
// sends again.
TEST(Manager, ADroppedLinkEmptiesTheListAndReconnects) {
  Mirroring m;
  m.start(bonded());
  m.wait_phase("connected");
  m.phone->send_notification(0, 0, 0, 1);
  m.wait_until([&] { return m.list_size() == 1; }, "a notification");
  m.phone->drop_link();
  // "reconnecting" is a passing phase (a quick attempt may leave it at once):
  // what it leaves behind is its line, its event and the emptied list.
  m.wait_until([&] { return m.log().find("link dropped - waiting for the phone to come back") != std::string::npos; },
               "the dropped link's line");
  m.wait_until(
      [&] {
        // Searching from the first connected event leaves out any reconnecting published before
        // the session. If there is no connected event yet, both searches end at the end of the
        // list and the wait goes on.
        const auto phases = m.phases();
        const auto connected = std::find(phases.begin(), phases.end(), "connected");
        return std::find(connected, phases.end(), "reconnecting") != phases.end();
      },
      "the reconnecting event");
  m.wait_until([&] { return m.list_size() == 0; }, "the list emptied");
  m.phone->restore_link();
  // The first session's line is still in the log, so only a count of two proves a new session.
  m.wait_until([&] { return m.count_in_log("session established - subscriptions live") == 2; }, "the second session");
  m.wait_phase("connected");
  m.phone->send_notification(0, kFlagPreExisting, 0, 1);
  m.wait_until([&] { return m.list_size() == 1; }, "the phone's notifications again");
  EXPECT_EQ(m.world.toast_list().size(), 1u) << "pre-existing ones come back quietly";
}

// The config holds an address but the phone is left unpaired, as after the user removes the bond
// there.
TEST(Manager, ABondRemovedOnThePhoneGoesBackToSetup) {
  Mirroring m;
  m.bond_removed = true;
  // Keeps the new scan from finding the phone, so the scanning phase lasts long enough to be seen.
  m.phone->advertising = false;
  m.start(bonded());
  m.wait_phase("scanning");
  auto config = load_ancs_config();
  EXPECT_EQ(config.address, std::nullopt);
  EXPECT_EQ(config.device_name, "iPhone 15") << "the name stays";
  auto log = m.log();
  EXPECT_NE(log.find("bond removed externally - dropping saved pairing, back to setup"), std::string::npos);
  EXPECT_NE(log.find("pairing lost - restarting setup scan"), std::string::npos);
}

TEST(Manager, HiddenNotificationServiceGetsTheHintOnTheFourthFailure) {
  Mirroring m;
  // The service stays hidden even after the encryption nudge, unlike ancs_hidden in the next test.
  m.phone->ancs_never = true;
  m.start(bonded());
  m.wait_until([&] { return ancs_get_status(m.world.ancs).message.has_value(); }, "the hint", 10s);
  EXPECT_EQ(ancs_get_status(m.world.ancs).message, std::string(kShareNotificationsHint));
  EXPECT_EQ(ancs_get_status(m.world.ancs).phase, "reconnecting");
  auto log = m.log();
  EXPECT_NE(log.find("connect attempt 1 failed: ANCS_HIDDEN"), std::string::npos);
  // Attempts go on, yet the second failure adds no line of its own.
  EXPECT_EQ(log.find("connect attempt 2 failed"), std::string::npos);
  EXPECT_NE(log.find("encryption nudge (CTS read) status: 0"), std::string::npos);
  {
    std::lock_guard lock(m.phone->mutex);
    m.phone->ancs_never = false;
  }
  m.wait_phase("connected");
  EXPECT_EQ(ancs_get_status(m.world.ancs).message, std::nullopt) << "a connect clears the hint";
}

TEST(Manager, NotificationServiceShownAfterTheNudge) {
  Mirroring m;
  m.phone->ancs_hidden = true;
  m.start(bonded());
  m.wait_phase("connected");
  EXPECT_NE(m.log().find("ANCS visible after encryption nudge"), std::string::npos);
}

// Forget clears the whole config, device name included, whereas a bond removed on the phone keeps
// the name.
TEST(Manager, ForgetInASessionRemovesTheBond) {
  Mirroring m;
  m.start(bonded());
  m.wait_phase("connected");
  m.send({Tag::forget});
  m.wait_until([&] { return m.log().find("device forgotten (bond removed, config cleared)") != std::string::npos; },
               "forgetting");
  EXPECT_EQ(m.phone->unpair_calls, 1);
  EXPECT_EQ(load_ancs_config(), AncsConfig{});
  auto s = ancs_get_status(m.world.ancs);
  EXPECT_EQ(s.phase, "off");
  EXPECT_FALSE(s.paired);
}

// Sends three commands in a row while idle, then repeats Resync and Disable in a session, where
// they do have an effect.
TEST(Manager, DisableWhileIdleAndDisabledSavesNothing) {
  Mirroring m;
  m.start();
  m.send({Tag::disable});
  m.send({Tag::resync});
  m.send({Tag::enable});
  m.wait_phase("connected");  // Resync while idle had no later effect; Enable ran the setup
  EXPECT_EQ(m.log().find("silent resync"), std::string::npos);
  m.send({Tag::resync});
  m.wait_until([&] { return m.log().find("silent resync - re-establishing with fresh handles") != std::string::npos; },
               "the resync");
  m.wait_until([&] { return m.phone->connects >= 2; }, "a fresh connection");
  m.send({Tag::disable});
  m.wait_phase("off");
  // Disable ends the session and saves mirroring as off, but the bond is kept.
  EXPECT_TRUE(ancs_get_status(m.world.ancs).paired);
  EXPECT_FALSE(load_ancs_config().enabled);
  EXPECT_EQ(m.list_size(), 0u);
}

// Varies one service detail per case and checks that the session still connects; an empty
// first_battery means no battery event is expected.
TEST(Manager, LinkDetails) {
  struct Case {
    const char* what;
    std::function<void(SimPhone&)> arrange;
    std::vector<std::string> log_lines;
    std::optional<std::string> first_battery;
  };
  const Case cases[] = {
      {"a Data Source subscription that fails twice, then succeeds", [](SimPhone& p) { p.ds_subscribe_failures = 2; },
       {"session established - subscriptions live"}, "80"},
      {"a battery level that refuses notifications",
       [](SimPhone& p) { p.battery_notify_refused = true; },
       {"battery subscribe failed (read-only): status GattCommunicationStatus(3)", "battery initial: 80%"}, "80"},
      {"no battery service", [](SimPhone& p) { p.has_battery = false; },
       {"battery service unavailable on this device", "session established - subscriptions live"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Mirroring m;
    c.arrange(*m.phone);
    m.start(bonded());
    m.wait_phase("connected");
    auto log = m.log();
    for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line << "\n" << log;
    // The first level is handled by the connected session, after the phase.
    if (c.first_battery)
      m.wait_until([&] { return !m.world.window->payloads("ancs:battery").empty(); }, "the first battery level");
    auto battery = m.world.window->payloads("ancs:battery");
    if (c.first_battery) {
      // A timed-out wait only records a failure, so this ASSERT keeps front() from reading an
      // empty list.
      ASSERT_FALSE(battery.empty()) << c.what;
      EXPECT_EQ(battery.front(), *c.first_battery) << c.what;
    } else {
      EXPECT_TRUE(battery.empty()) << c.what;
    }
  }
}

// The second write is the proof that the queue moved on: a queue stuck on the refused request
// would stop at one. No app name is asked for, since no attributes arrived.
TEST(Manager, ARefusedRequestIsGivenUpAndTheQueueGoesOn) {
  Mirroring m;
  m.phone->control_point_status = platform::ble::GattStatus::protocol_error;
  m.start(bonded());
  m.wait_phase("connected");
  m.phone->send_notification(0, 0, 0, 1);
  m.phone->send_notification(0, 0, 0, 2);
  m.wait_until([&] { return m.phone->writes().size() == 2; }, "both requests written");
  EXPECT_EQ(m.list_size(), 0u) << "refused requests never appear";
}

}  // namespace
}  // namespace hl::ancs
