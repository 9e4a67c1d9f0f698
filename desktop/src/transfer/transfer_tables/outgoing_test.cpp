/*
 * Exercises the outgoing queue's tables: each test queues small made-up entries, changes them by
 * id, then checks what the snapshot, the lookups or the tables themselves report. The tables are
 * global and outlive a test, so the fixture empties them before and after each one. Served bytes,
 * the paused mark and the cancelled mark are followed separately, since pausing, resuming,
 * cancelling and finishing each touch a different mix of them.
 */
#include "transfer/transfer_tables/outgoing.hpp"

#include <gtest/gtest.h>

#include "transfer/transfer_tables/testing/tables.hpp"

namespace hl::transfer_tables {
namespace {

// The caller picks `seq`, so a test controls the order exactly. The path is only text: no file is
// created under /tmp.
PendingDownload entry(std::string id, std::uint64_t seq) {
  PendingDownload d;
  d.transfer_id = std::move(id);
  // Built from `d.transfer_id` because `id` has already been moved from.
  d.filename = d.transfer_id + ".bin";
  d.file_path = "/tmp/" + d.filename;
  d.seq = seq;
  return d;
}

// Takes a fresh snapshot on each call, so it shows changes made after a test took its own `rows`.
std::vector<std::string> order_of_queue() {
  std::vector<std::string> ids;
  for (const auto& e : queue_snapshot()) ids.push_back(e.download.transfer_id);
  return ids;
}

class OutgoingTables : public ::testing::Test {
 protected:
  void SetUp() override { clear_outgoing_for_testing(); }
  void TearDown() override { clear_outgoing_for_testing(); }
};

TEST_F(OutgoingTables, SnapshotIsInSeqOrderWithServedAndPaused) {
  // Queued out of order, so insertion order (c, a, b) cannot pass for seq order.
  enqueue(entry("c", 3));
  enqueue(entry("a", 1));
  enqueue(entry("b", 2));
  add_served("a", ByteOffset{0}, ByteLength{100});
  add_served("a", ByteOffset{100}, ByteLength{50});
  PAUSED_OUTGOING.update([](auto& s) { s.insert("b"); });
  auto rows = queue_snapshot();
  // Stops the test on a wrong size, since the indexing below would run past the end.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(order_of_queue(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows[0].served, 150u);
  EXPECT_FALSE(rows[0].paused);
  EXPECT_TRUE(rows[1].paused);
  EXPECT_EQ(rows[2].served, 0u);
}

// Served is every byte that went to the phone: a range fetched again (the
// phone resuming after a loss) counts again, so served can pass the size.
TEST_F(OutgoingTables, ServedCountsEveryByteSentRefetchesIncluded) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;  // offset, length
    std::uint64_t served;
  };
  const Case cases[] = {
      {"one range", {{0, 10}}, 10},
      {"two ranges end to end", {{0, 10}, {10, 5}}, 15},
      {"the same range twice", {{0, 10}, {0, 10}}, 20},
      {"overlapping ranges", {{0, 10}, {5, 10}}, 20},
      {"a gap", {{0, 10}, {20, 10}}, 20},
      {"a count that would pass the largest stays there", {{0, UINT64_MAX - 4}, {0, 10}}, UINT64_MAX},
      {"nothing", {{7, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, not per case; without this, bytes served in one case would carry
    // into the next.
    clear_outgoing_for_testing();
    enqueue(entry("a", 1));
    // In the case near the limit, UINT64_MAX - 4 plus 10 would wrap round to 5; the total must
    // stay at UINT64_MAX instead.
    for (const auto& [at, n] : c.sent) add_served("a", ByteOffset{at}, ByteLength{n});
    EXPECT_EQ(queue_snapshot()[0].served, c.served);
  }
}

TEST_F(OutgoingTables, PauseSetsServedBackToZeroAndResumeKeepsIt) {
  enqueue(entry("a", 1));
  add_served("a", ByteOffset{0}, ByteLength{5'000'000});
  pause_outgoing("a");
  EXPECT_TRUE(is_paused("a"));
  EXPECT_EQ(queue_snapshot()[0].served, 0u);
  // Counted while still paused; the 7 then shows that neither resume resets the total.
  add_served("a", ByteOffset{0}, ByteLength{7});
  resume_outgoing("a");
  resume_outgoing("a");  // not paused: nothing changes
  EXPECT_FALSE(is_paused("a"));
  EXPECT_EQ(queue_snapshot()[0].served, 7u);
}

TEST_F(OutgoingTables, CancelLeavesTheIdCancelledUntilTheDownloadIsDone) {
  enqueue(entry("a", 1));
  pause_outgoing("a");
  cancel_outgoing("a");
  EXPECT_TRUE(queue_snapshot().empty());
  EXPECT_TRUE(is_cancelled("a"));
  EXPECT_FALSE(is_paused("a"));
  cancel_outgoing("never-queued");  // still recorded as cancelled
  EXPECT_TRUE(is_cancelled("never-queued"));
  finish_download("a");
  EXPECT_FALSE(is_cancelled("a"));
}

TEST_F(OutgoingTables, ReorderSetsPositionsAndSkipsUnknownIds) {
  enqueue(entry("a", 1));
  enqueue(entry("b", 2));
  // An unknown id still uses up its position: b gets 0, "unknown" 1 and a 2.
  reorder_outgoing({"b", "unknown", "a"});
  auto rows = queue_snapshot();
  EXPECT_EQ(order_of_queue(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(rows[0].download.seq, 0u);
  EXPECT_EQ(rows[1].download.seq, 2u);
  reorder_outgoing({});
  EXPECT_EQ(order_of_queue(), (std::vector<std::string>{"b", "a"}));
  // Here a gets 0, b gets 1, then a gets 2, so b comes first; were the first position kept, a
  // would lead.
  reorder_outgoing({"a", "b", "a"});  // the last position of a repeated id wins
  EXPECT_EQ(order_of_queue(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(OutgoingTables, GiveUpCancelsAndUnqueues) {
  enqueue(entry("a", 1));
  add_served("a", ByteOffset{0}, ByteLength{9});
  pause_outgoing("a");
  give_up_outgoing("a");
  EXPECT_FALSE(queued_file("a"));
  EXPECT_TRUE(is_cancelled("a"));
  EXPECT_FALSE(is_paused("a"));
  // Read from the table directly, as an unqueued id has no snapshot row to show leftover progress.
  EXPECT_EQ(OUTGOING_PROGRESS.get().count("a"), 0u);
}

TEST_F(OutgoingTables, HistoryIdIsSetOnlyWhileQueued) {
  enqueue(entry("a", 1));
  set_queued_history_id("a", "row-1");
  // Setting a history id must not create an entry for an id that is not queued, hence the size
  // check below.
  set_queued_history_id("gone", "row-2");
  EXPECT_EQ(queue_entries().at(0).history_id, "row-1");
  EXPECT_EQ(queue_entries().size(), 1u);
}

}  // namespace
}  // namespace hl::transfer_tables
