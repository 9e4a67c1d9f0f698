// Notification mirroring over the BlueZ layer against the BlueZ stand-in on a
// private bus: the whole road from the pairing scan to a dismissed
// notification, a dropped link and a forgotten phone, with D-Bus in between.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "lib/app_state.hpp"
#include "ancs/testing/bluez_standin.hpp"
#include "ancs/commands.hpp"
#include "ancs/config.hpp"
#include "ancs/manager.hpp"
#include "ancs/status.hpp"
#include "ancs/testing/test_support.hpp"
#include "core/json.hpp"
#include "testing/files.hpp"

namespace hl::ancs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Tag = AncsCommandTag;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

testing::BluezStandIn* PHONE = nullptr;

// One stand-in for the whole run: the program keeps one connection to the
// system bus.
testing::BluezStandIn& shared_phone() {
  static testing::BluezStandIn phone;
  PHONE = &phone;
  return phone;
}

// The stand-in, made the system bus the BlueZ layer talks to.
testing::BluezStandIn& bus_phone() {
  auto& phone = shared_phone();
  if (phone.failure().empty()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", phone.bus_address().c_str(), 1);
  return phone;
}

// A window and the mirroring manager over the BlueZ layer, signed in, with
// ancs.json and ancs.log removed first unless they are kept; the manager
// stops at the end of the scope.
struct ManagerRun {
  testing::World world;
  std::jthread manager;
  explicit ManagerRun(bool keep_files = false) {
    SIGNED_OUT.set(false);
    std::filesystem::create_directories(ancs_config_path().parent_path());
    if (!keep_files) {
      std::filesystem::remove(ancs_config_path());
      std::filesystem::remove(ancs_log_path());
    }
    set_this_pc_uuid("pc-1");
    manager = std::jthread([this] { run_ancs_manager(world.ancs, platform::ble::system_host(), 0.2); });
  }
  ~ManagerRun() { world.ancs.ANCS_COMMAND_TX.set(nullptr); }  // before the thread is joined, also when an assertion failed
};

std::string why(const AncsFeature& ancs) {
  std::string events;
  if (PHONE)
    for (auto& e : PHONE->events()) events += e.dump() + "\n";
  return "phone events:\n" + events + "status " + write_compact(ancs_get_status(ancs)) + "; log:\n" + test_support::read_text_file(ancs_log_path());
}

TEST(BluezLayer, PairsMirrorsActsReconnectsAndForgets) {
  auto& phone = bus_phone();
  ASSERT_TRUE(phone.failure().empty()) << phone.failure();
  phone.send({{"cmd", "set"}, {"key", "split"}, {"value", {1, 2, 5}}});
  phone.send({{"cmd", "set"}, {"key", "app_names"}, {"value", {{"com.example.notes", "Notes Pro"}}}});
  ManagerRun run(/*keep_files=*/true);
  AncsFeature& ancs = run.world.ancs;
  auto& world = run.world;
  ASSERT_TRUE(eventually([&] { return send_ancs_command(ancs, {Tag::enable}).has_value(); })) << why(ancs);

  // Setup: the scan filter asks for the app's pairing service; the code is shown.
  auto discovery = phone.wait_event("discovery", 10s);
  ASSERT_TRUE(discovery) << why(ancs);
  EXPECT_EQ((*discovery)["filter"], json::array({"7a0247e7-8e88-409b-a959-ab5092ddb03e"}));
  ASSERT_TRUE(phone.wait_event("pair", 10s, {{"capability", "KeyboardDisplay"}, {"result", "paired"}})) << why(ancs);
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "connected"; })) << why(ancs);
  bool code_shown = false;
  for (auto& p : world.window->payloads("ancs:status")) code_shown |= p.find("\"CODE 123456\"") != std::string::npos;
  EXPECT_TRUE(code_shown);
  EXPECT_EQ(load_ancs_config(), (AncsConfig{.enabled = true, .address = 0xA1B2C3D4E5F6, .device_name = "iPhone 15"}));
  ASSERT_TRUE(phone.wait_event("notifying", 5s, {{"char", "9fbf120d-6301-42d9-8c58-25e699a21dbd"}}));
  ASSERT_TRUE(eventually([&] { return !world.window->payloads("ancs:battery").empty(); })) << why(ancs);
  EXPECT_EQ(world.window->payloads("ancs:battery").front(), "80");

  // Notifications, their replies cut into pieces of 1, 2 and 5 bytes.
  phone.send({{"cmd", "notify"}, {"event", 0}, {"category", 4}, {"uid", 7},
              {"attrs", {{"app_id", "com.apple.MobileSMS"}, {"title", "Anna"}, {"message", "Lunch <b>now</b>?"},
                         {"negative", "Clear"}}}});
  phone.send({{"cmd", "notify"}, {"event", 0}, {"uid", 8}, {"attrs", {{"app_id", "com.example.notes"}, {"message", "Milk"}}}});
  ASSERT_TRUE(eventually([&] { return ancs.ANCS_NOTIFICATIONS.get().size() == 2; })) << why(ancs);
  auto list = ancs.ANCS_NOTIFICATIONS.get();
  EXPECT_EQ(list[0].app_name, "Notes Pro");
  EXPECT_EQ(list[1].title, "Anna");
  EXPECT_EQ(list[1].message, "Lunch <b>now</b>?");
  EXPECT_EQ(list[1].negative_action_label, "Clear");
  ASSERT_TRUE(eventually([&] { return world.toast_list().size() == 2; })) << why(ancs);
  EXPECT_EQ(world.toast_list()[0].title, "Messages \xC2\xB7 Anna");

  phone.send({{"cmd", "notify"}, {"event", 1}, {"category", 4}, {"uid", 7},
              {"attrs", {{"app_id", "com.apple.MobileSMS"}, {"title", "Anna B"}}}});
  ASSERT_TRUE(eventually([&] { return ancs.ANCS_NOTIFICATIONS.get()[1].title == "Anna B"; })) << why(ancs);

  // Dismiss and perform write the exact Control Point bytes; the phone then removes them.
  ASSERT_TRUE(send_ancs_command(ancs, {Tag::dismiss, 0, 7}));
  ASSERT_TRUE(phone.wait_event("cp_write", 5s, {{"hex", "020700000001"}})) << why(ancs);
  ASSERT_TRUE(eventually([&] { return ancs.ANCS_NOTIFICATIONS.get().size() == 1; })) << why(ancs);
  ASSERT_TRUE(send_ancs_command(ancs, {Tag::perform, 0, 8}));
  ASSERT_TRUE(phone.wait_event("cp_write", 5s, {{"hex", "020800000000"}})) << why(ancs);
  ASSERT_TRUE(eventually([&] { return ancs.ANCS_NOTIFICATIONS.get().empty(); })) << why(ancs);

  phone.send({{"cmd", "battery"}, {"level", 42}});
  ASSERT_TRUE(eventually([&] { return world.window->payloads("ancs:battery").back() == "42"; })) << why(ancs);

  // A dropped link: reconnecting, then connected again once the phone is back.
  phone.send({{"cmd", "drop"}});
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "reconnecting"; })) << why(ancs);
  phone.send({{"cmd", "reach"}, {"value", true}});
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "connected"; }, 15s)) << why(ancs);
  EXPECT_NE(test_support::read_text_file(ancs_log_path()).find("link dropped - waiting for the phone to come back"),
            std::string::npos);

  // Forget removes the bond in BlueZ.
  ASSERT_TRUE(send_ancs_command(ancs, {Tag::forget}));
  ASSERT_TRUE(phone.wait_event("removed", 10s)) << why(ancs);
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "off" && !ancs_get_status(ancs).paired; })) << why(ancs);
  EXPECT_EQ(load_ancs_config(), AncsConfig{});

}

// The phone removed in BlueZ while connected (as `bluetoothctl remove` or
// the desktop's Bluetooth settings do): the link drops, the bond is seen to
// be gone, setup runs again and a new pairing works. BlueZ may or may not say
// the phone disconnected before its object goes.
TEST(BluezLayer, ARemovedPhoneDropsTheLinkAndIsPairedAgain) {
  auto& phone = bus_phone();
  ASSERT_TRUE(phone.failure().empty()) << phone.failure();
  for (bool quietly : {false, true}) {
    SCOPED_TRACE(quietly ? "object removed only" : "disconnected, then removed");
    ASSERT_TRUE(phone.run({{"cmd", "set"}, {"key", "remove_quietly"}, {"value", quietly}}));
    auto pairs = phone.count("pair"), removals = phone.count("removed");
    ManagerRun run;
    AncsFeature& ancs = run.world.ancs;
    auto& world = run.world;
    // The status is stored just before its event goes out: wait for the event.
    auto last_event_is = [&](const std::string& phase, std::size_t after) {
      return eventually([&] {
        auto p = world.window->payloads("ancs:status");
        return p.size() > after && json::parse(p.back())["phase"] == phase;
      });
    };
    ASSERT_TRUE(eventually([&] { return send_ancs_command(ancs, {Tag::enable}).has_value(); })) << why(ancs);
    ASSERT_TRUE(last_event_is("connected", 0)) << why(ancs);
    auto seen = world.window->payloads("ancs:status").size();

    ASSERT_EQ(phone.gdbus_call("/org/bluez/hci0", "org.bluez.Adapter1.RemoveDevice",
                               {"/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6"}),
              0);
    ASSERT_TRUE(eventually([&] { return phone.count("removed") == removals + 1; })) << why(ancs);
    ASSERT_TRUE(eventually([&] { return phone.count("pair") == pairs + 2; })) << why(ancs);
    ASSERT_TRUE(last_event_is("connected", seen)) << why(ancs);

    auto log = test_support::read_text_file(ancs_log_path());
    auto dropped = log.find("link dropped - waiting for the phone to come back");
    auto lost = log.find("bond removed externally - dropping saved pairing, back to setup");
    EXPECT_NE(dropped, std::string::npos) << log;
    EXPECT_NE(lost, std::string::npos) << log;
    EXPECT_LT(dropped, lost) << log;
    std::vector<std::string> phases;
    auto statuses = world.window->payloads("ancs:status");
    for (auto i = seen; i < statuses.size(); ++i) phases.push_back(json::parse(statuses[i])["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"reconnecting", "scanning", "pairing", "pairing", "connecting",
                                                "connected"}));
    EXPECT_EQ(load_ancs_config(), (AncsConfig{.enabled = true, .address = 0xA1B2C3D4E5F6, .device_name = "iPhone 15"}));

    // Leave the phone unpaired for what follows.
    ASSERT_TRUE(send_ancs_command(ancs, {Tag::forget}));
    ASSERT_TRUE(eventually([&] { return phone.count("removed") == removals + 2; })) << why(ancs);
    ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "off"; })) << why(ancs);
  }
}

// What the BlueZ layer makes of a phone it cannot find: a bond reads as
// removed only when the adapter that held it is there and has no object for
// the phone; every other miss is an error, which keeps the saved pairing.
TEST(BluezLayer, AFailedLookupReadsAsARemovedBondOnlyOnTheAdapterThatHeldIt) {
  auto& phone = bus_phone();
  ASSERT_TRUE(phone.failure().empty()) << phone.failure();
  auto host = platform::ble::system_host();
  // "paired", "unpaired" (a device that reads as a removed bond) or the error.
  auto look_up = [&](std::uint64_t address) -> std::string {
    auto op = host->device_from_address(address);
    if (!eventually([&] { return op->completed(); })) return "no answer";
    auto device = op->result();
    if (!device) return "error: " + device.error();
    auto paired = (*device)->is_paired();
    return paired && *paired ? "paired" : "unpaired";
  };
  constexpr std::uint64_t kPhone = 0xA1B2C3D4E5F6;
  ASSERT_TRUE(phone.run({{"cmd", "bonded"}}));
  ASSERT_EQ(look_up(kPhone), "paired");  // and the layer notes that hci0 holds the bond

  struct Case {
    const char* what;
    std::vector<nlohmann::json> make, undo;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"the adapter that holds the bond unplugged while another remains",
       {{{"cmd", "adapter"}, {"path", "/org/bluez/hci1"}, {"address", "00:11:22:33:44:66"}},
        {{"cmd", "adapter"}, {"path", "/org/bluez/hci0"}, {"present", false}}},
       {{{"cmd", "adapter"}, {"path", "/org/bluez/hci0"}},
        {{"cmd", "adapter"}, {"path", "/org/bluez/hci1"}, {"present", false}}},
       "the Bluetooth adapter 00:11:22:33:44:55 that holds its bond is not present"},
      {"the phone moved to its identity address",
       {{{"cmd", "move"}, {"address", "A1:B2:C3:D4:E5:00"}}},
       {{{"cmd", "move"}, {"address", "A1:B2:C3:D4:E5:F6"}}},
       "its object /org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6 names the address A1:B2:C3:D4:E5:00"},
      {"an object at the phone's path with another address",
       {{{"cmd", "move"}, {"address", "0C:0D:0E:0F:10:11"}}},
       {{{"cmd", "move"}, {"address", "A1:B2:C3:D4:E5:F6"}}},
       "names the address 0C:0D:0E:0F:10:11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& step : c.make) ASSERT_TRUE(phone.run(step)) << step.dump();
    const std::string seen = look_up(kPhone);
    EXPECT_TRUE(seen.starts_with("error: ") && seen.find(c.error) != std::string::npos) << seen;
    for (const auto& step : c.undo) ASSERT_TRUE(phone.run(step)) << step.dump();
    EXPECT_EQ(look_up(kPhone), "paired") << "the bond is found again";
  }

  // A device the layer never saw on any adapter: nothing can be said of its bond.
  const std::string stranger = look_up(0x0A0B0C0D0E0F);
  EXPECT_TRUE(stranger.starts_with("error: no device 0A:0B:0C:0D:0E:0F is known")) << stranger;

  // The bond removed on the adapter that held it: the phone reads as unpaired.
  ASSERT_EQ(phone.gdbus_call("/org/bluez/hci0", "org.bluez.Adapter1.RemoveDevice",
                             {"/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6"}),
            0);
  EXPECT_EQ(look_up(kPhone), "unpaired");
}

// The adapter that holds the bond unplugged while the built-in one remains:
// mirroring waits for it, the saved pairing stays, and the phone is connected
// again once the adapter is back.
TEST(BluezLayer, ThePairingOutlivesItsAdapterBeingUnplugged) {
  auto& phone = bus_phone();
  ASSERT_TRUE(phone.failure().empty()) << phone.failure();
  ManagerRun run;
  AncsFeature& ancs = run.world.ancs;
  ASSERT_TRUE(eventually([&] { return send_ancs_command(ancs, {Tag::enable}).has_value(); })) << why(ancs);
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "connected"; })) << why(ancs);
  const AncsConfig paired = load_ancs_config();
  ASSERT_EQ(paired.address, 0xA1B2C3D4E5F6);

  ASSERT_TRUE(phone.run({{"cmd", "adapter"}, {"path", "/org/bluez/hci1"}, {"address", "00:11:22:33:44:66"}}));
  ASSERT_TRUE(phone.run({{"cmd", "adapter"}, {"path", "/org/bluez/hci0"}, {"present", false}}));
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "reconnecting"; })) << why(ancs);
  // Attempts fail while the adapter is away (a retry every second here; every
  // fifth is logged).
  ASSERT_TRUE(eventually([] {
    return test_support::read_text_file(ancs_log_path()).find("connect attempt 5 failed: resolve:") != std::string::npos;
  }, 20s)) << why(ancs);
  EXPECT_EQ(load_ancs_config(), paired);
  EXPECT_TRUE(ancs_get_status(ancs).paired);

  ASSERT_TRUE(phone.run({{"cmd", "adapter"}, {"path", "/org/bluez/hci0"}}));
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "connected"; }, 15s)) << why(ancs);
  EXPECT_EQ(test_support::read_text_file(ancs_log_path()).find("bond removed"), std::string::npos) << why(ancs);
  EXPECT_EQ(load_ancs_config(), paired);

  ASSERT_TRUE(phone.run({{"cmd", "adapter"}, {"path", "/org/bluez/hci1"}, {"present", false}}));
  ASSERT_TRUE(send_ancs_command(ancs, {Tag::forget}));
  ASSERT_TRUE(eventually([&] { return ancs_get_status(ancs).phase == "off"; })) << why(ancs);
}

}  // namespace
}  // namespace hl::ancs
