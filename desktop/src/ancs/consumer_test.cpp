/*
 * Drives a Consumer by hand through the link's part: packets built by ns_packet go in, queued
 * requests are taken and reported as written, and built replies are fed back. The results are read
 * from the World's feature (the notification list and learned app names), from its recorded window
 * events and toasts, and from the consumer's own queue and pending map. Time is passed in as
 * values, so the time-out cases run without waiting.
 */
#include "ancs/consumer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ancs/list.hpp"
#include "ancs/testing/test_support.hpp"

namespace hl::ancs {
namespace {

using testing::Attrs;
using testing::app_reply;
using testing::notification_reply;
using testing::ns_packet;
using Clock = Consumer::Clock;

// The event ids that ns_packet takes as its first argument; 3 serves below as an unknown one.
constexpr std::uint8_t kAdded = 0, kModified = 1, kRemoved = 2;

// Writes every queued request as the phone accepts it, keeping what was written.
std::vector<AncsRequest> write_all(Consumer& c, Clock::time_point now = Clock::now()) {
  std::vector<AncsRequest> written;
  // Accepting an attribute request fills the slot, so the loop ends after one of those even if
  // more are queued. Accepted actions leave the slot free and let it go on.
  while (auto r = c.next_request()) {
    written.push_back(*r);
    c.written(*r, WriteOutcome::accepted, now);
  }
  return written;
}

TEST(Consumer, AddedThenModifiedBeforeTheRequestGoesOutCostsOneRequest) {
  testing::World w;
  Consumer c(w.ancs);
  c.handle_notification_source(ns_packet(kAdded, 0, 4, 7));
  // Finds NotifAttrs{7} still queued and adds no second one, but overwrites the pending event id,
  // so the delivery counts as Modified.
  c.handle_notification_source(ns_packet(kModified, 0, 4, 7));
  auto sent = write_all(c);
  ASSERT_EQ(sent, (std::vector<AncsRequest>{NotifAttrs{7}}));
  c.handle_data_source(notification_reply(7, {.app_id = "com.apple.MobileSMS", .title = "Anna", .message = "Hi"}));
  auto list = w.ancs.ANCS_NOTIFICATIONS.get();
  ASSERT_EQ(list.size(), 1u);
  // The name is there without any app request, since known_app_name already covers this id.
  EXPECT_EQ(list[0].app_name, "Messages");
  EXPECT_TRUE(w.toasts->empty()) << "a Modified event raises no toast";
}

TEST(Consumer, ReassemblesTheReplySplitAtEveryByteOffset) {
  // The positive label is sent empty on purpose: it must come out as none, while the negative one
  // keeps its text.
  const Bytes whole = notification_reply(0x0A0B0C0D, {.app_id = "com.apple.mobilemail", .title = "Title",
                                                      .subtitle = "Sub", .message = "Body text", .date = "20240101T000000",
                                                      .positive = "", .negative = "Delete"});
  auto run = [&](const std::vector<ByteView>& parts) {
    testing::World w;
    Consumer c(w.ancs);
    c.handle_notification_source(ns_packet(kAdded, 0, 6, 0x0A0B0C0D));
    write_all(c);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Checked before feeding a part, so a reply that completes too early shows up at the next
      // part.
      EXPECT_TRUE(w.ancs.ANCS_NOTIFICATIONS.get().empty()) << "complete before the last part";
      c.handle_data_source(parts[i]);
    }
    auto list = w.ancs.ANCS_NOTIFICATIONS.get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Title");
    EXPECT_EQ(list[0].subtitle, "Sub");
    EXPECT_EQ(list[0].message, "Body text");
    EXPECT_EQ(list[0].date, "20240101T000000");
    EXPECT_EQ(list[0].positive_action_label, std::nullopt);
    EXPECT_EQ(list[0].negative_action_label, "Delete");
    EXPECT_FALSE(c.in_flight());
  };
  ByteView all(whole);
  // k stops one short of the size, so neither part is empty.
  for (std::size_t k = 1; k < whole.size(); ++k) run({all.first(k), all.subspan(k)});
  // Covers the splits into three non-empty parts: a reply of 5 bytes would give i, j pairs (1,2),
  // (1,3), (1,4), (2,3), (2,4) and (3,4), six runs.
  for (std::size_t i = 1; i < whole.size(); ++i)
    for (std::size_t j = i + 1; j < whole.size(); ++j) run({all.first(i), all.subspan(i, j - i), all.subspan(j)});
}

TEST(Consumer, RemovedWhileTheReplyIsOutstandingCompletesNothing) {
  testing::World w;
  Consumer c(w.ancs);
  c.handle_notification_source(ns_packet(kAdded, 0, 0, 3));
  write_all(c);
  // Erases the pending entry but leaves the request in flight, so the reply below still completes
  // it and finds nothing to fill.
  c.handle_notification_source(ns_packet(kRemoved, 0, 0, 3));
  c.handle_data_source(notification_reply(3, {.app_id = "com.apple.MobileSMS"}));
  EXPECT_TRUE(w.ancs.ANCS_NOTIFICATIONS.get().empty());
  EXPECT_TRUE(w.window->payloads("ancs:list").empty()) << "nothing was in the list";
}

TEST(Consumer, AReplyForAnotherUidNeverCompletesAndTimesOut) {
  testing::World w;
  Consumer c(w.ancs, std::chrono::seconds(6));
  auto t0 = Clock::now();
  c.handle_notification_source(ns_packet(kAdded, 0, 0, 3));
  write_all(c, t0);
  // The parser is given the request for uid 3, so a reply naming uid 4 yields no attributes and
  // the slot stays held.
  c.handle_data_source(notification_reply(4, {.app_id = "com.apple.MobileSMS"}));
  EXPECT_TRUE(c.in_flight());
  EXPECT_EQ(c.expire(t0 + std::chrono::seconds(5)), std::nullopt);
  // The deadline itself counts as overdue: written at t0 with 6 seconds allowed, the request is
  // kept at 5 and given up at exactly 6.
  EXPECT_EQ(c.expire(t0 + std::chrono::seconds(6)), AncsRequest{NotifAttrs{3}});
  EXPECT_FALSE(c.pending().contains(3)) << "an abandoned notification never appears";
  EXPECT_TRUE(w.ancs.ANCS_NOTIFICATIONS.get().empty());
}

TEST(Consumer, DataSourceBytesWithNothingInFlightAreDropped) {
  testing::World w;
  Consumer c(w.ancs);
  // Were these bytes kept, they would sit in front of the real reply below and spoil its parsing.
  c.handle_data_source(notification_reply(1, {}));
  c.handle_notification_source(ns_packet(kAdded, 0, 0, 1));
  write_all(c);
  EXPECT_TRUE(c.in_flight());
  c.handle_data_source(notification_reply(1, {.title = "t"}));
  ASSERT_EQ(w.ancs.ANCS_NOTIFICATIONS.get().size(), 1u);
  // With no app id there is nothing to ask the phone about, so the notification is delivered at
  // once under this name.
  EXPECT_EQ(w.ancs.ANCS_NOTIFICATIONS.get()[0].app_name, "iPhone") << "an empty app id";
}

TEST(Consumer, RemovedTakesAListedEntryOutAndEmitsOnce) {
  testing::World w;
  Consumer c(w.ancs);
  c.handle_notification_source(ns_packet(kAdded, 0, 0, 5));
  write_all(c);
  c.handle_data_source(notification_reply(5, {.app_id = "com.apple.mobilephone"}));
  // Forgets what was emitted so far, so the payloads below come from the removals alone.
  w.window->clear();
  c.handle_notification_source(ns_packet(kRemoved, 0, 0, 5));
  EXPECT_EQ(w.window->payloads("ancs:list"), (std::vector<std::string>{"[]"}));
  c.handle_notification_source(ns_packet(kRemoved, 0, 0, 6));
  EXPECT_EQ(w.window->payloads("ancs:list").size(), 1u) << "a uid not listed emits nothing";
}

// Runs three notifications of one app through the three ways its name can be settled, then a
// fourth that must reuse the name.
TEST(Consumer, NotificationsOfOneUnknownAppShareOneAppRequest) {
  struct Case {
    const char* what;
    std::optional<std::string> display_name;  // none: the request times out
    std::string expected;
  };
  const Case cases[] = {
      {"the phone's name", "Notes Pro", "Notes Pro"},
      {"an empty name", "", "notes"},
      {"no answer", std::nullopt, "notes"},
  };
  for (const auto& k : cases) {
    testing::World w;
    Consumer c(w.ancs);
    auto t0 = Clock::now();
    for (std::uint32_t uid : {1u, 2u, 3u}) c.handle_notification_source(ns_packet(kAdded, 0, 0, uid));
    std::vector<AncsRequest> sent;
    for (std::uint32_t uid : {1u, 2u, 3u}) {
      // Sends one request per round, since the slot is then held until the reply below. The reply
      // for uid 1 queues the app request behind uids 2 and 3, which is why it comes last in sent;
      // the replies for 2 and 3 find it already queued.
      auto batch = write_all(c, t0);
      sent.insert(sent.end(), batch.begin(), batch.end());
      c.handle_data_source(notification_reply(uid, {.app_id = "com.example.notes", .title = "n"}));
    }
    auto batch = write_all(c, t0);
    sent.insert(sent.end(), batch.begin(), batch.end());
    EXPECT_EQ(sent, (std::vector<AncsRequest>{NotifAttrs{1}, NotifAttrs{2}, NotifAttrs{3}, AppAttrs{"com.example.notes"}}))
        << k.what;
    // The three have their attributes by now, but wait in pending_ for the app's name.
    EXPECT_TRUE(w.ancs.ANCS_NOTIFICATIONS.get().empty());
    if (k.display_name) {
      c.handle_data_source(app_reply("com.example.notes", *k.display_name));
    } else {
      // Past the default 6 seconds, so the app request is abandoned and the fallback name is
      // delivered and recorded.
      EXPECT_EQ(c.expire(t0 + std::chrono::seconds(7)), AncsRequest{AppAttrs{"com.example.notes"}});
    }
    auto list = w.ancs.ANCS_NOTIFICATIONS.get();
    ASSERT_EQ(list.size(), 3u) << k.what;
    for (const auto& n : list) EXPECT_EQ(n.app_name, k.expected) << k.what;
    EXPECT_EQ(w.ancs.ANCS_APP_NAMES.get().at("com.example.notes"), k.expected);

    // The name learned stands for the app from now on: no second request.
    c.handle_notification_source(ns_packet(kAdded, 0, 0, 4));
    write_all(c);
    c.handle_data_source(notification_reply(4, {.app_id = "com.example.notes"}));
    EXPECT_FALSE(c.in_flight());
    // The list is newest first, so index 0 is uid 4.
    EXPECT_EQ(w.ancs.ANCS_NOTIFICATIONS.get()[0].app_name, k.expected);
  }
}

TEST(Consumer, AnAppReplyForAnotherAppDoesNotComplete) {
  testing::World w;
  Consumer c(w.ancs);
  c.handle_notification_source(ns_packet(kAdded, 0, 0, 1));
  write_all(c);
  c.handle_data_source(notification_reply(1, {.app_id = "com.example.a"}));
  // Puts the request for com.example.a in flight; the reply for com.example.b must then neither
  // release the notification nor record a name.
  write_all(c);
  c.handle_data_source(app_reply("com.example.b", "Impostor"));
  EXPECT_TRUE(c.in_flight());
  EXPECT_TRUE(w.ancs.ANCS_NOTIFICATIONS.get().empty());
  EXPECT_TRUE(w.ancs.ANCS_APP_NAMES.get().empty());
}

// The three blocks share one World, but each makes its own Consumer, so no queue, slot or pending
// entry carries over.
TEST(Consumer, WriteOutcomes) {
  testing::World w;
  auto t0 = Clock::now();
  {
    Consumer c(w.ancs);  // refused: the notification is given up, the next request may go
    c.handle_notification_source(ns_packet(kAdded, 0, 0, 1));
    auto r = c.next_request();
    c.written(*r, WriteOutcome::refused, t0);
    EXPECT_FALSE(c.pending().contains(1));
    EXPECT_FALSE(c.in_flight());
  }
  {
    Consumer c(w.ancs);  // failed: dropped, the notification stays pending
    c.handle_notification_source(ns_packet(kAdded, 0, 0, 1));
    auto r = c.next_request();
    c.written(*r, WriteOutcome::failed, t0);
    EXPECT_TRUE(c.pending().contains(1));
    EXPECT_FALSE(c.in_flight());
    EXPECT_TRUE(c.queue().empty());
  }
  {
    Consumer c(w.ancs);  // an accepted action awaits no reply
    // Uid 9 was never announced: queue_action does not look the uid up.
    c.queue_action(9, kActionNegative);
    c.queue_action(9, kActionPositive);
    auto r = c.next_request();
    EXPECT_EQ(r, AncsRequest{(Action{9, 1})});
    c.written(*r, WriteOutcome::accepted, t0);
    EXPECT_FALSE(c.in_flight());
    // Available straight after the accepted write, because an action does not take the slot.
    EXPECT_EQ(c.next_request(), AncsRequest{(Action{9, 0})});
  }
}

TEST(Consumer, MalformedNotificationSourcePacketsAreIgnored) {
  testing::World w;
  Consumer c(w.ancs);
  // One byte short of a whole packet.
  c.handle_notification_source(Bytes{0, 0, 0, 0, 1, 0, 0});      // 7 bytes
  c.handle_notification_source(ns_packet(3, 0, 0, 1));           // unknown event
  EXPECT_TRUE(c.pending().empty());
  EXPECT_TRUE(c.queue().empty());
  Bytes nine = ns_packet(kAdded, 0, 0, 2);
  // A byte beyond the whole packet is tolerated, and the uid is still read.
  nine.push_back(0xFF);
  c.handle_notification_source(nine);
  EXPECT_TRUE(c.pending().contains(2));
}

}  // namespace
}  // namespace hl::ancs
