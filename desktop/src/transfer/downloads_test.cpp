#include "transfer/downloads.hpp"

#include <future>
#include <thread>

#include "platform/files.hpp"
#include "platform/testing/file_faults.hpp"
#include "server/raw_connection.hpp"
#include "transfer/testing/download_hooks.hpp"
#include "transfer/testing/test_support.hpp"
#include "transfer/transfer_tables/queue_file.hpp"
#include "transfer/transfer_tables/testing/queue_file.hpp"

namespace hl::transfer {
namespace {

using testing_support::TransferTest;
namespace fs = std::filesystem;

class Downloads : public TransferTest {
 protected:
  void TearDown() override {
    platform::fail_nth_file_step_for_testing(0);
    fs::remove(transfer_tables::pending_downloads_path());
    fs::remove(transfer_tables::fetched_list_path());
    TransferTest::TearDown();
  }
  void queue(const std::string& id, std::uint64_t seq, std::optional<std::string> folder = std::nullopt) {
    const fs::path file = root_ / (id + ".bin");
    write(file, "data");
    PendingDownload d;
    d.transfer_id = id;
    d.filename = id + ".bin";
    d.mimetype = "application/octet-stream";
    d.total_size = 4;
    d.file_path = file;
    d.folder_name = std::move(folder);
    d.rel_path = d.filename;
    d.seq = seq;
    transfer_tables::enqueue(d);
  }
};

TEST_F(Downloads, TheListIsInQueueOrderWithItsState) {
  EXPECT_EQ(download_info().body, R"({"downloads":[],"success":true,"tcp_port":5001})");
  queue("b", 2, "Docs");
  queue("a", 1);
  transfer_tables::set_queued_history_id("a", "row-a");
  transfer_tables::pause_outgoing("b");
  transfer_tables::add_served("a", transfer_tables::ByteOffset{0}, transfer_tables::ByteLength{9});
  EXPECT_EQ(download_info().body,
            R"({"downloads":[{"filename":"a.bin","folder_name":null,"history_id":"row-a","mimetype":"application/octet-stream",)"
            R"("paused":false,"rel_path":"a.bin","served":9,"total_size":4,"transfer_id":"a"},)"
            R"({"filename":"b.bin","folder_name":"Docs","history_id":null,"mimetype":"application/octet-stream",)"
            R"("paused":true,"rel_path":"b.bin","served":0,"total_size":4,"transfer_id":"b"}],"success":true,"tcp_port":5001})");
  EXPECT_EQ(outgoing_rows().dump(),
            R"([{"filename":"a.bin","folder_name":null,"paused":false,"served":9,"total_size":4,"transfer_id":"a"},)"
            R"({"filename":"b.bin","folder_name":"Docs","paused":true,"served":0,"total_size":4,"transfer_id":"b"}])");
  TCP_DATA_PORT.set(0);
  EXPECT_NE(download_info().body.find(R"("tcp_port":0)"), std::string::npos);
}

// The reply is written as text: byte for byte what the document tree it
// replaced wrote, for names with quotes, backslashes, control characters,
// other scripts and bytes that are not UTF-8, anywhere in a name read eight
// bytes at a time.
TEST_F(Downloads, TheListIsWrittenAsTheDocumentTreeWroteIt) {
  const std::vector<std::string> names = {
      "plain.txt", "", "say \"hi\".txt", "back\\slash", "line\nbreak\ttab\x01\x1f\x7f", "café 写真 🎞️.mov",
      "lone \xff byte", "cut \xe2\x82", "surrogate \xed\xa0\x80", "overlong \xc0\xaf", "\xf4\x90\x80\x80 past",
      "past eight\\bytes", "a tab after sixteen bytes\t", "ascii for sixteen bytes, then \xc3\xa9"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    PendingDownload d;
    d.transfer_id = id;
    d.filename = names[i];
    d.mimetype = i % 2 ? "image/jpeg" : names[(i + 3) % names.size()];
    d.total_size = i * 1'000'003;
    d.file_path = root_ / id;
    if (i % 3) d.folder_name = names[(i + 1) % names.size()];
    if (i % 4) d.rel_path = names[(i + 2) % names.size()];
    if (i % 5) d.history_id = names[(i + 5) % names.size()];
    d.seq = i % 4;  // equal seq: table order
    transfer_tables::enqueue(d);
    if (i % 3 == 1) transfer_tables::pause_outgoing(id);
    if (i % 2) transfer_tables::add_served(id, transfer_tables::ByteOffset{0}, transfer_tables::ByteLength{18'446'744'073'709'551'615u - i});
  }
  nlohmann::json rows = nlohmann::json::array();
  const auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  for (const transfer_tables::QueuedEntry& e : transfer_tables::queue_snapshot())
    rows.push_back({{"filename", e.download.filename},
                    {"folder_name", text(e.download.folder_name)},
                    {"history_id", text(e.download.history_id)},
                    {"mimetype", e.download.mimetype},
                    {"paused", e.paused},
                    {"rel_path", text(e.download.rel_path)},
                    {"served", e.served},
                    {"total_size", e.download.total_size},
                    {"transfer_id", e.download.transfer_id}});
  const nlohmann::json tree{{"downloads", rows}, {"success", true}, {"tcp_port", 5001}};
  EXPECT_EQ(download_info().body, tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The data port's steps take the queue's tables for every frame: while a
// long listing copies and writes them they go on, and the listing shows the
// queue as one moment had it (a change while the copy stepped aside starts
// the copy again).
TEST_F(Downloads, TableStepsDoNotWaitForAListing) {
  for (int i = 0; i < 600; ++i) queue("t" + std::to_string(i), static_cast<std::uint64_t>(i + 1));
  transfer_tables::add_served("t0", transfer_tables::ByteOffset{0}, transfer_tables::ByteLength{5});
  int stepped_aside = 0;
  set_listing_step_aside_for_testing([&] {
    if (stepped_aside++ > 0) return;
    // On another thread, as the data port's connections run.
    std::async(std::launch::async, [&] {
      transfer_tables::add_served("t0", transfer_tables::ByteOffset{5}, transfer_tables::ByteLength{1});
      transfer_tables::pause_outgoing("t1");
      queue("late", 0);
      (void)transfer_tables::finish_download("t599");
    }).get();
  });
  const std::string listed = download_info().body;
  set_listing_step_aside_for_testing({});
  EXPECT_GE(stepped_aside, 2);
  const auto rows = nlohmann::json::parse(listed)["downloads"];
  ASSERT_EQ(rows.size(), 600u);
  EXPECT_EQ(rows[0]["transfer_id"], "late");
  EXPECT_EQ(rows[1]["served"], 6);
  EXPECT_EQ(rows[2]["paused"], true);
  EXPECT_EQ(rows[599]["transfer_id"], "t598") << "t599 was done before the copy ended";
  EXPECT_EQ(download_info().body, listed) << "the same queue lists the same";
}

// Every data-port header looks its file up in the queue: a header that
// comes while a listing of a long queue copies it is answered beside the
// copy, not after it, and a change of the queue (a download done) waits for
// one turn of the copy at most, never for a listing's steps aside.
TEST_F(Downloads, AHeaderIsNotHeldBehindAListingsCopy) {
  for (int i = 0; i < 2000; ++i) queue("t" + std::to_string(i), static_cast<std::uint64_t>(i + 1));
  // What a header finds, asked on another thread while the copy holds the
  // queue; a header held behind the copy would find nothing in that time.
  std::optional<std::filesystem::path> found;
  bool asked = false;
  set_listing_copy_hook_for_testing([&] {
    asked = true;
    auto header = std::async(std::launch::async, [] { return transfer_tables::queued_file("t1999"); });
    if (header.wait_for(std::chrono::seconds(20)) == std::future_status::ready) found = header.get();
  });
  int steps_aside = 0;
  bool changed_while_listing = false;
  set_listing_step_aside_for_testing([&] {
    ++steps_aside;
    if (steps_aside > 1) return;
    auto done = std::async(std::launch::async, [] { return transfer_tables::finish_download("t0").has_value(); });
    changed_while_listing = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready && done.get();
  });
  const auto rows = nlohmann::json::parse(download_info().body)["downloads"];
  set_listing_copy_hook_for_testing({});
  set_listing_step_aside_for_testing({});
  ASSERT_TRUE(asked);
  EXPECT_EQ(found, root_ / "t1999.bin") << "the header's look-up went on beside the copy";
  EXPECT_GE(steps_aside, 2);
  EXPECT_TRUE(changed_while_listing) << "the listing holds no lock while it steps aside";
  EXPECT_EQ(rows.size(), 1999u) << "the copy started again after the change";
  EXPECT_FALSE(transfer_tables::queued_file("t0"));
}

// A listing the phone asks for while the start reads the saved queue back
// waits for the read and lists the whole queue.
TEST_F(Downloads, AListingDuringTheStartsRestoreListsTheWholeQueue) {
  queue("a", 1);
  queue("b", 2);
  ASSERT_TRUE(transfer_tables::save_pending_transfers());
  transfer_tables::clear_outgoing_for_testing();
  transfer_tables::forget_restore_for_testing();
  transfer_tables::fail_queue_reads_for_testing(1);  // the restore pauses before it reads again
  ::testing::internal::CaptureStdout();
  std::thread restoring = transfer_tables::start_restoring_pending_transfers();
  const std::string listed = download_info().body;
  restoring.join();
  ::testing::internal::GetCapturedStdout();
  const auto rows = nlohmann::json::parse(listed)["downloads"];
  ASSERT_EQ(rows.size(), 2u) << listed;
  EXPECT_EQ(rows[0]["transfer_id"], "a");
  EXPECT_EQ(rows[1]["transfer_id"], "b");
}

TEST_F(Downloads, DoneTakesTheTransferOffAndSaves) {
  queue("a", 1);
  queue("b", 2);
  transfer_tables::pause_outgoing("a");
  transfer_tables::cancel_outgoing("z");
  EXPECT_EQ(download_done(nlohmann::ordered_json{{"transfer_id", "a"}}).body, R"({"success":true})");
  EXPECT_FALSE(transfer_tables::queued_file("a"));
  EXPECT_FALSE(transfer_tables::is_paused("a"));
  {  // what a restart gives back
    const auto held = transfer_tables::queue_entries();
    transfer_tables::clear_outgoing_for_testing();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(transfer_tables::restore_pending_transfers(), 1u);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(transfer_tables::queued_file("b"));
    EXPECT_FALSE(transfer_tables::queued_file("a"));
    for (const auto& d : held) transfer_tables::enqueue(d);
  }
  for (const auto& body : {nlohmann::ordered_json(nullptr), nlohmann::ordered_json{{"transfer_id", 5}},
                           nlohmann::ordered_json::array({"b"})})
    EXPECT_EQ(download_done(body).body, R"({"success":true})");
  EXPECT_TRUE(transfer_tables::queued_file("b"));
  EXPECT_EQ(download_done(nlohmann::ordered_json{{"transfer_id", "z"}}).body, R"({"success":true})");
  EXPECT_FALSE(transfer_tables::is_cancelled("z"));
  EXPECT_EQ(download_done(nlohmann::ordered_json{{"transfer_id", "b"}}).body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(transfer_tables::pending_downloads_path())) << "an empty queue is no file";
}

// The phone holds the whole file: its row ends "successful", so the sweep of
// stale rows never marks a delivered file failed.
TEST_F(Downloads, ADownloadRowEndsSuccessfulWhenThePhoneHasEverything) {
  sign_in();
  queue("a", 1);
  transfer_tables::set_queued_history_id("a", "00000000-0000-4000-8000-0000000000d1");
  queue("b", 2);  // its row never came back
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(download_done(nlohmann::ordered_json{{"transfer_id", "a"}}).body, R"({"success":true})");
  EXPECT_EQ(download_done(nlohmann::ordered_json{{"transfer_id", "b"}}).body, R"({"success":true})");
  EXPECT_EQ(history_bodies("PATCH"), std::vector<std::string>{R"({"status":"successful"})"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "✅ history 00000000-0000-4000-8000-0000000000d1 → successful\n");
  ASSERT_EQ(history_requests_.size(), 1u);
  EXPECT_EQ(history_requests_[0].path, "/rest/v1/transfer_history?id=eq.00000000-0000-4000-8000-0000000000d1");
  EXPECT_EQ(header(history_requests_[0], "Authorization"), "Bearer token-1");
}

TEST_F(Downloads, CancelAndReorderAreSavedAndAFailedSaveIsSaid) {
  queue("a", 1);
  queue("b", 2);
  ASSERT_TRUE(reorder_and_save({"b", "a"}));
  const std::string saved = read(transfer_tables::pending_downloads_path());
  EXPECT_NE(saved.find(R"("transfer_id":"b")"), std::string::npos);
  transfer_tables::restore_pending_transfers();  // the file holds the new order
  EXPECT_EQ(transfer_tables::queue_snapshot().front().download.transfer_id, "b");

  platform::fail_nth_file_step_for_testing(1);
  ::testing::internal::CaptureStderr();
  auto cancelled = cancel_and_save("a");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().starts_with("The transfer was cancelled, but the queue could not be saved: "));
  EXPECT_FALSE(transfer_tables::queued_file("a"));
  platform::fail_nth_file_step_for_testing(1);
  ::testing::internal::CaptureStderr();
  auto reordered = reorder_and_save({"b"});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reordered);
  EXPECT_TRUE(reordered.error().starts_with("The new order holds for now, but the queue could not be saved: "));
}

}  // namespace
}  // namespace hl::transfer
