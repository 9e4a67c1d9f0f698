/*
 * Checks the list, its JSON, the toast rule, the events and the phone name by running the real
 * functions against a testing::World, which records the window's events and the toasts. Most list
 * tests go through the deliver helper, which builds a pending entry and hands it over as a session
 * would. Each test, and each row of the table tests, makes its own World, so the counts start from
 * nothing.
 */
#include "ancs/list.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ancs/protocol.hpp"
#include "ancs/testing/test_support.hpp"

namespace hl::ancs {
namespace {

// The defaults describe an Added event with no flags, the case that toasts. Every call has its own
// map, so a uid can be delivered again, and the final check shows that delivery took the entry
// out.
void deliver(AncsFeature& ancs, std::uint32_t uid, std::string title = "t", std::uint8_t event = 0, std::uint8_t flags = 0,
             std::string message = "m") {
  PendingMap pending;
  pending[uid] = PendingNotification{.app_id = "com.x", .title = std::move(title), .message = std::move(message),
                                     .event_id = event, .event_flags = flags, .category_id = 2};
  deliver_ancs_notification(ancs, uid, "X", pending);
  EXPECT_FALSE(pending.contains(uid));
}

// Toasts are on until the window turns them off.
TEST(List, ToastsStartOn) { EXPECT_TRUE(AncsFeature().ANCS_TOASTS_ENABLED.get()); }

TEST(List, HoldsAtMostOneHundredNewestFirst) {
  testing::World w;
  // Fills the list exactly to its limit, so the next delivery is the first that must push one out.
  for (std::uint32_t uid = 1; uid <= 100; ++uid) deliver(w.ancs, uid);
  EXPECT_EQ(w.ancs.ANCS_NOTIFICATIONS.get().size(), 100u);
  deliver(w.ancs, 101);
  auto uids = ancs_notification_uids(w.ancs);
  ASSERT_EQ(uids.size(), 100u);
  EXPECT_EQ(uids.front(), 101u);
  EXPECT_EQ(uids.back(), 2u) << "the oldest left";
  // Event 1 is a change to a uid already listed, so the size must stay at 100.
  deliver(w.ancs, 50, "changed", 1);
  uids = ancs_notification_uids(w.ancs);
  EXPECT_EQ(uids.size(), 100u);
  // With 101 at index 0 and the uids falling by one per place, uid 50 stands at 101 - 50 = 51. Had
  // it moved to the front, this index would hold another uid.
  EXPECT_EQ(uids[101 - 50], 50u) << "a known uid is replaced where it stands";
  EXPECT_EQ(w.ancs.ANCS_NOTIFICATIONS.get()[101 - 50].title, "changed");
  // 100 to fill the list, one for uid 101 and one for the replacement make 102.
  EXPECT_EQ(w.window->payloads("ancs:list").size(), 102u) << "every delivery emits the list";
}

TEST(List, JsonFormOfAnEntry) {
  testing::World w;
  PendingMap pending;
  // positive_action_label is left out on purpose, to show that an absent label is written as null
  // while the empty subtitle stays "".
  pending[7] = PendingNotification{.app_id = "com.apple.MobileSMS", .title = "Anna", .subtitle = "", .message = "Hi",
                                   .date = "20240102T030405", .negative_action_label = "Clear", .event_id = 0,
                                   .event_flags = kFlagImportant | kFlagPreExisting, .category_id = 4};
  deliver_ancs_notification(w.ancs, 7, "Messages", pending);
  // ordered_json keeps the keys in the order they were written, so the comparison below also fixes
  // the key order.
  auto j = nlohmann::ordered_json::parse(ancs_get_notifications(w.ancs));
  ASSERT_EQ(j.size(), 1u);
  // The time comes from the clock and would differ on each run, so it is zeroed in the parsed
  // copy; the stored value is checked at the end with a margin of 5 seconds.
  j[0]["received_at"] = 0;
  EXPECT_EQ(j.dump(),
            R"([{"uid":7,"app_id":"com.apple.MobileSMS","app_name":"Messages","title":"Anna","subtitle":"","message":"Hi",)"
            R"("date":"20240102T030405","category":4,"silent":false,"important":true,"pre_existing":true,"received_at":0,)"
            R"("positive_action_label":null,"negative_action_label":"Clear"}])");
  EXPECT_NEAR(static_cast<double>(w.ancs.ANCS_NOTIFICATIONS.get()[0].received_at), static_cast<double>(unix_seconds_now()), 5);
}

TEST(List, ToastRule) {
  struct Case {
    const char* what;
    std::uint8_t event, flags;
    bool toasts_on;
    std::string title;
    std::optional<std::string> toast_title;
  };
  // Rows differ from a plain Added event in one respect at a time, so a failing row points to the
  // condition that broke. An absent toast_title means that no toast may appear.
  const Case cases[] = {
      {"added", 0, 0, true, "Hello", "X \xC2\xB7 Hello"},
      {"added, empty title", 0, 0, true, "", "X"},
      {"important still toasts", 0, kFlagImportant, true, "a", "X \xC2\xB7 a"},
      {"silent", 0, kFlagSilent, true, "a", std::nullopt},
      {"pre-existing", 0, kFlagPreExisting, true, "a", std::nullopt},
      {"modified", 1, 0, true, "a", std::nullopt},
      {"toasts off", 0, 0, false, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::World w;
    w.ancs.ANCS_TOASTS_ENABLED.set(c.toasts_on);
    deliver(w.ancs, 1, c.title, c.event, c.flags, "");
    // ASSERT and not EXPECT, because the lines below index the first toast and need it to exist.
    ASSERT_EQ(w.toasts->size(), c.toast_title ? 1u : 0u) << c.what;
    if (c.toast_title) {
      EXPECT_EQ((*w.toasts)[0].title, *c.toast_title) << c.what;
      // The message was delivered empty, and the toast must still appear with an empty body.
      EXPECT_EQ((*w.toasts)[0].body, "") << c.what;
    }
    EXPECT_EQ(w.ancs.ANCS_NOTIFICATIONS.get().size(), 1u) << "the list changes either way: " << c.what;
  }
}

TEST(List, NoWindowYetFillsTheListQuietly) {
  testing::World w;
  // Taken away after World is built, so only the missing handle differs from the ordinary delivery
  // tests.
  APP_HANDLE.set(nullptr);
  deliver(w.ancs, 1);
  EXPECT_TRUE(w.toasts->empty());
  EXPECT_TRUE(w.window->events().empty());
  EXPECT_EQ(ancs_notification_uids(w.ancs), std::vector<std::uint32_t>{1});
}

TEST(List, ClearEmitsAnEmptyArrayEvenWhenEmpty) {
  testing::World w;
  clear_ancs_list(w.ancs);
  deliver(w.ancs, 1);
  clear_ancs_list(w.ancs);
  // Three events are sent: "[]" for clearing an empty list, one with the entry, then "[]" again.
  // The first proves that a clear without effect still emits.
  EXPECT_EQ(w.window->payloads("ancs:list").front(), "[]");
  EXPECT_EQ(w.window->payloads("ancs:list").back(), "[]");
  EXPECT_TRUE(w.ancs.ANCS_NOTIFICATIONS.get().empty());
}

TEST(List, BatteryEventCarriesTheByte) {
  testing::World w;
  emit_ancs_battery("ancs:battery", 87);
  // 255 must come out as the number 255, neither limited to 100 nor written as a character.
  emit_ancs_battery("ancs:battery", 255);
  EXPECT_EQ(w.window->payloads("ancs:battery"), (std::vector<std::string>{"87", "255"}));
}

TEST(List, PhoneDisplayName) {
  struct Case {
    std::optional<std::string> session_name;
    std::optional<std::string> bluetooth;
    std::optional<std::string> expected;
  };
  // The rows cover the order of preference first: a session name wins, and an empty one falls back
  // to Bluetooth. The rest cover the clean-up: prefix cut, wide and narrow white space trimmed at
  // both ends, a bare prefix giving "", and a prefix in mid-name left alone.
  const Case cases[] = {
      {"Anna's iPhone", "whatever", "Anna's iPhone"},
      {"Anna's iPhone", std::nullopt, "Anna's iPhone"},
      {"", "Harborlume \xC2\xB7 iPhone 15 ", "iPhone 15"},
      {std::nullopt, "Harborlume \xC2\xB7 iPhone 15 ", "iPhone 15"},
      {std::nullopt, "Harborlume \xC2\xB7 ", ""},
      {std::nullopt, "\xE2\x80\x83 iPhone\xC2\xA0\t", "iPhone"},
      {std::nullopt, "My Harborlume \xC2\xB7 x", "My Harborlume \xC2\xB7 x"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::World w;
    // An absent session name leaves CURRENT_SESSION unset by this row, unlike an empty name, which
    // sets a session without a name.
    if (c.session_name) CURRENT_SESSION.set(PairingSession{.device_name = *c.session_name});
    EXPECT_EQ(phone_display_name(c.bluetooth), c.expected) << c.bluetooth.value_or("(none)");
  }
}

}  // namespace
}  // namespace hl::ancs
