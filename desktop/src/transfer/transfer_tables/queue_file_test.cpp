#include "transfer/transfer_tables/queue_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/testing/file_faults.hpp"
#include "testing/files.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/queue_file.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"

namespace hl::transfer_tables {
namespace {
namespace fs = std::filesystem;

PendingDownload entry(std::string id, fs::path path, std::uint64_t seq);

// The first queued download gets order number 1 (before any test below sets it).
TEST(QueueSeq, StartsAtOne) { EXPECT_EQ(NEXT_QUEUE_SEQ.load(), 1u); }

class QueueFile : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_outgoing_for_testing();
    NEXT_QUEUE_SEQ.store(1);
    fs::remove(pending_downloads_path());
    fs::remove(fetched_list_path());
    dir_ = fs::path(std::getenv("HOME")) / "queue-files";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    platform::fail_nth_file_step_for_testing(0);
    fail_queue_reads_for_testing(0);
    clear_outgoing_for_testing();
    fs::remove(pending_downloads_path());
    fs::remove(fetched_list_path());
  }

  fs::path file(const std::string& name) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "x";
    return p;
  }

  void write_queue_file(const std::string& text) {
    fs::create_directories(pending_downloads_path().parent_path());
    std::ofstream(pending_downloads_path()) << text;
  }

  // The ids in the queue, sorted.
  static std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const auto& d : queue_entries()) ids.push_back(d.transfer_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // "a", "b" and "c" queued and saved, nothing fetched.
  void save_queue_of_three() {
    clear_outgoing_for_testing();
    fs::remove(fetched_list_path());
    for (const char* id : {"a", "b", "c"}) enqueue(entry(id, file(std::string(id) + ".bin"), 1));
    ASSERT_TRUE(save_pending_transfers());
  }

  fs::path dir_;
};

PendingDownload entry(std::string id, fs::path path, std::uint64_t seq) {
  PendingDownload d;
  d.transfer_id = std::move(id);
  d.filename = path.filename().string();
  d.mimetype = "application/octet-stream";
  d.total_size = 1;
  d.total_chunks = 1;
  d.chunk_size = 1;
  d.file_path = std::move(path);
  d.created_at = 1'700'000'000;
  d.rel_path = d.filename;
  d.seq = seq;
  return d;
}

TEST_F(QueueFile, SavesAndRestoresTheQueue) {
  enqueue(entry("a", file("a.bin"), 41));
  ASSERT_TRUE(save_pending_transfers());
  const std::string text = test_support::read_text_file(pending_downloads_path());
  EXPECT_EQ(text, "[{\"transfer_id\":\"a\",\"filename\":\"a.bin\",\"mimetype\":\"application/octet-stream\","
                  "\"total_size\":1,\"total_chunks\":1,\"chunk_size\":1,\"file_path\":\"" +
                      (dir_ / "a.bin").string() +
                      "\",\"created_at\":1700000000,\"folder_name\":null,\"rel_path\":\"a.bin\","
                      "\"history_id\":null,\"seq\":41}]");
  clear_outgoing_for_testing();
  testing::internal::CaptureStdout();
  EXPECT_EQ(restore_pending_transfers(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "♻️ restored 1 pending PC->iOS transfer(s) from disk\n");
  EXPECT_EQ(queue_entries().at(0).transfer_id, "a");
  EXPECT_EQ(NEXT_QUEUE_SEQ.load(), 42u);
}

TEST_F(QueueFile, AnEmptyQueueRemovesTheFile) {
  enqueue(entry("a", file("a.bin"), 1));
  ASSERT_TRUE(save_pending_transfers());
  ASSERT_TRUE(fs::exists(pending_downloads_path()));
  cancel_outgoing("a");
  ASSERT_TRUE(save_pending_transfers());
  EXPECT_FALSE(fs::exists(pending_downloads_path()));
  EXPECT_TRUE(save_pending_transfers());  // no file to remove: still fine
}

TEST_F(QueueFile, RestoreRules) {
  const std::string live = (dir_ / "live.bin").string();
  file("live.bin");
  struct Case {
    std::string text;
    std::size_t restored;
    std::uint64_t next_seq;
    std::size_t queued = restored;  // entries in the queue after it
  };
  const std::string base = R"("filename":"f","mimetype":"m","total_size":1,"total_chunks":1,"chunk_size":1,"created_at":5)";
  const Case rows[] = {
      // no seq and no history_id: seq 0, the counter stays 1
      {"[{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + live + "\"}]", 1, 1},
      // the file is gone: nothing restored, nothing printed
      {"[{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + (dir_ / "gone").string() + "\",\"seq\":9}]", 0, 1},
      // one element without file_path spoils the whole file
      {"[{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + live + "\"},{\"transfer_id\":\"b\"," + base + "}]", 0, 1},
      // a key given twice spoils it too
      {"[{\"transfer_id\":\"a\",\"transfer_id\":\"b\"," + base + ",\"file_path\":\"" + live + "\"}]", 0, 1},
      {"not json", 0, 1},
      {"{}", 0, 1},
      // the later of two with one id names a gone file: the earlier stays
      {"[{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + live + "\",\"seq\":3},{\"transfer_id\":\"a\"," + base +
           ",\"file_path\":\"" + (dir_ / "gone").string() + "\",\"seq\":7}]",
       1, 4},
      // the earlier of two with one id names a gone file: the later stands
      {"[{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + (dir_ / "gone").string() +
           "\",\"seq\":3},{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + live + "\",\"seq\":7}]",
       1, 8},
      // the later of two with one id wins; both count
      {"[{\"transfer_id\":\"a\"," + base + ",\"file_path\":\"" + live + "\",\"seq\":3},{\"transfer_id\":\"a\"," + base +
           ",\"file_path\":\"" + live + "\",\"seq\":7,\"extra\":[1]}]",
       2, 8, 1},
  };
  for (const auto& row : rows) {
    clear_outgoing_for_testing();
    NEXT_QUEUE_SEQ.store(1);
    write_queue_file(row.text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(restore_pending_transfers(), row.restored) << row.text;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.empty(), row.restored == 0) << row.text;
    EXPECT_EQ(NEXT_QUEUE_SEQ.load(), row.next_seq) << row.text;
    const auto queued = queue_entries();
    ASSERT_EQ(queued.size(), row.queued) << row.text;
    if (!queued.empty()) {
      EXPECT_EQ(queued[0].seq + 1, row.next_seq) << row.text;  // the entry that stands
    }
  }
  EXPECT_EQ(queue_entries().at(0).seq, 7u);
}

// A folder holding many queued files keeps exactly the entries whose file the
// system still reports: a gone file, a link to nothing and a folder that
// cannot be searched drop theirs, a link to a file and a folder keep theirs.
TEST_F(QueueFile, ManyQueuedFilesOfOneFolderAreCheckedOneByOne) {
  const fs::path folder = dir_ / "many";
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  std::string text = "[";
  std::size_t want = 0;
  const auto add = [&](const std::string& id, const fs::path& p, bool kept) {
    text += (text.size() > 1 ? "," : "") + write_compact(entry(id, p, want + 1));
    want += kept;
  };
  for (int i = 0; i < 60; ++i) {
    const fs::path p = folder / ("f" + std::to_string(i));
    std::ofstream(p) << "x";
    if (i % 7 == 3) fs::remove(p);
    add("t" + std::to_string(i), p, i % 7 != 3);
  }
  add("same-file", folder / "f0", true);
  fs::create_symlink(folder / "f1", folder / "to-file");
  add("link", folder / "to-file", true);
  fs::create_symlink(folder / "nothing", folder / "to-nothing");
  add("dangling", folder / "to-nothing", false);
  add("folder", folder / "sub", true);
  add("never-there", folder / "never-there", false);
  write_queue_file(text + "]");
  testing::internal::CaptureStdout();
  EXPECT_EQ(restore_pending_transfers(), want);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(queued_file("link") && queued_file("folder") && queued_file("same-file") && queued_file("t0"));
  EXPECT_FALSE(queued_file("dangling") || queued_file("t3") || queued_file("never-there"));

  // Listed but not searchable: no file in it can be reached.
  if (::geteuid() == 0) GTEST_SKIP() << "the owner of every folder can always search it";
  clear_outgoing_for_testing();
  fs::permissions(folder, fs::perms::owner_read);
  testing::internal::CaptureStdout();
  EXPECT_EQ(restore_pending_transfers(), 0u);
  testing::internal::GetCapturedStdout();
  fs::permissions(folder, fs::perms::owner_all);
}

// The queued files of a file that cannot be read are the user's still: the
// file is kept aside under a name that says so, and what is queued next never
// takes its place.
TEST_F(QueueFile, AnUnreadableQueueFileIsKeptAsideNotOverwritten) {
  const fs::path folder = pending_downloads_path().parent_path();
  auto set_aside = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with("pending_downloads.json.unreadable-")) found.push_back(e.path());
    return found;
  };
  for (const std::string& text : {std::string("[{\"transfer_id\":\"a\""), std::string("[\"\xff\"]"), std::string("{}")}) {
    for (const auto& old : set_aside()) fs::remove(old);
    write_queue_file(text);
    std::ofstream(fetched_list_path()) << "\"a\"\n";
    forget_restore_for_testing();
    testing::internal::CaptureStderr();
    EXPECT_EQ(restore_pending_transfers(), 0u);
    const std::string warned = testing::internal::GetCapturedStderr();
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_NE(warned.find("The saved outgoing queue could not be read"), std::string::npos) << warned;
    EXPECT_NE(warned.find(aside[0].string()), std::string::npos) << warned;
    enqueue(entry("next", file("next.bin"), 1));
    ASSERT_TRUE(save_pending_transfers());
    EXPECT_EQ(test_support::read_text_file(aside[0]), text) << "kept as it was";
    EXPECT_NE(test_support::read_text_file(pending_downloads_path()), text);
    clear_outgoing_for_testing();
  }
  for (const auto& old : set_aside()) fs::remove(old);

  // Where it cannot even be moved, it stays, and no save writes over it.
  if (::geteuid() == 0) GTEST_SKIP() << "the owner of every folder can always move it";
  write_queue_file("not json");
  forget_restore_for_testing();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  testing::internal::CaptureStderr();
  EXPECT_EQ(restore_pending_transfers(), 0u);
  enqueue(entry("next", file("next.bin"), 1));
  EXPECT_FALSE(save_pending_transfers());
  const std::string warned = testing::internal::GetCapturedStderr();
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_NE(warned.find("nor set aside; it is left as it is"), std::string::npos) << warned;
  EXPECT_EQ(test_support::read_text_file(pending_downloads_path()), "not json");
  EXPECT_TRUE(set_aside().empty());
}

// A read that fails is no reason to give up the saved queue: it is tried
// again, and when it still fails the file (and its list of fetched
// transfers) stays untouched, no save writes over it, and the next save reads
// it first.
TEST_F(QueueFile, AReadThatFailsKeepsTheSavedQueue) {
  const fs::path folder = pending_downloads_path().parent_path();
  auto set_aside = [&] {
    std::size_t found = 0;
    for (const auto& e : fs::directory_iterator(folder)) found += e.path().filename().string().find(".unreadable-") != std::string::npos;
    return found;
  };
  struct Case {
    const char* label;
    bool with_list;     // a fetched list ("b") beside the file
    int failing_reads;  // reads of the file or the list that fail from the restore on
    std::vector<std::string> restored;
  };
  const Case cases[] = {
      {"one read fails", false, 1, {"a", "b", "c"}},
      {"two reads fail", true, 2, {"a", "c"}},
      {"every read fails", false, 1000, {}},
      {"every read of the list fails", true, 1000, {}},
  };
  const std::size_t set_aside_before = set_aside();
  for (const Case& c : cases) {
    clear_outgoing_for_testing();
    fs::remove(pending_downloads_path());
    fs::remove(fetched_list_path());
    forget_restore_for_testing();
    for (const char* id : {"a", "b", "c"}) enqueue(entry(id, file(std::string(id) + ".bin"), 1));
    ASSERT_TRUE(save_pending_transfers()) << c.label;
    const std::string saved = test_support::read_text_file(pending_downloads_path());
    if (c.with_list) std::ofstream(fetched_list_path()) << "\"b\"\n";
    // The program starts again.
    clear_outgoing_for_testing();
    forget_restore_for_testing();
    fail_queue_reads_for_testing(c.failing_reads);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    (void)restore_pending_transfers();
    const std::vector<std::string> restored = queued_ids();
    enqueue(entry("new", file("new.bin"), 9));
    const bool saved_then = save_pending_transfers().has_value();
    const std::string kept = test_support::read_text_file(pending_downloads_path());
    fail_queue_reads_for_testing(0);
    testing::internal::GetCapturedStdout();
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(restored, c.restored) << c.label;
    EXPECT_EQ(set_aside(), set_aside_before) << c.label << ": nothing set aside";
    if (c.restored.empty()) {
      EXPECT_NE(warned.find("⚠️ The saved outgoing queue " + pending_downloads_path().string() +
                            " could not be read (Too many open files (os error 24)); it is kept as it is"),
                std::string::npos)
          << c.label << ": " << warned;
      EXPECT_FALSE(saved_then) << c.label << ": nothing written over it";
      EXPECT_EQ(kept, saved) << c.label;
      EXPECT_EQ(fs::exists(fetched_list_path()), c.with_list) << c.label;
      // Once reads work again, the next save reads it first and adds to it.
      testing::internal::CaptureStdout();
      EXPECT_TRUE(save_pending_transfers()) << c.label;
      testing::internal::GetCapturedStdout();
      std::vector<std::string> after{"a", "b", "c", "new"};
      if (c.with_list) std::erase(after, "b");
      EXPECT_EQ(queued_ids(), after) << c.label;
    } else {
      EXPECT_TRUE(saved_then) << c.label;
      EXPECT_EQ(warned, "") << c.label;
    }
  }
}

TEST_F(QueueFile, TheCounterIsNeverLowered) {
  NEXT_QUEUE_SEQ.store(100);
  write_queue_file("[{\"transfer_id\":\"a\",\"filename\":\"f\",\"mimetype\":\"m\",\"total_size\":1,\"total_chunks\":1,"
                   "\"chunk_size\":1,\"created_at\":5,\"file_path\":\"" + file("x").string() + "\",\"seq\":4}]");
  testing::internal::CaptureStdout();
  EXPECT_EQ(restore_pending_transfers(), 1u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(NEXT_QUEUE_SEQ.load(), 100u);
}

TEST_F(QueueFile, AFailedWriteIsReportedAndKeepsTheOldFile) {
  enqueue(entry("a", file("a.bin"), 1));
  ASSERT_TRUE(save_pending_transfers());
  const std::string before = test_support::read_text_file(pending_downloads_path());
  enqueue(entry("b", file("b.bin"), 2));
  // Every step of the atomic write, failed in turn.
  for (int n = 1; n <= 6; ++n) {
    platform::fail_nth_file_step_for_testing(n);
    auto saved = save_pending_transfers();
    platform::fail_nth_file_step_for_testing(0);
    if (saved) continue;  // the write took fewer steps than n
    EXPECT_EQ(test_support::read_text_file(pending_downloads_path()), before) << n;
  }
  platform::fail_nth_file_step_for_testing(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_pending_transfers_or_warn());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("⚠️ The outgoing queue could not be saved: "), std::string::npos);
}

TEST_F(QueueFile, APathThatIsNotUtf8CannotBeSaved) {
  enqueue(entry("a", fs::path(std::string("/tmp/bad\xff")), 1));
  auto saved = save_pending_transfers();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
}

// A fetched transfer appends one line; the snapshot is rewritten only now and
// then, and a restart gives back exactly the queue that was left.
TEST_F(QueueFile, AFetchedTransferCostsOneLineNotANewSnapshot) {
  for (int i = 0; i < 100; ++i) enqueue(entry("t" + std::to_string(i), file("t" + std::to_string(i)), i));
  ASSERT_TRUE(save_pending_transfers());
  std::string last = test_support::read_text_file(pending_downloads_path());
  int rewrites = 0;
  for (int i = 0; i < 60; ++i) {
    finish_download("t" + std::to_string(i));
    ASSERT_TRUE(save_after_removal("t" + std::to_string(i)));
    const std::string now = test_support::read_text_file(pending_downloads_path());
    if (now != last) ++rewrites;
    last = now;
  }
  EXPECT_LE(rewrites, 4) << "60 fetched of 100";
  EXPECT_TRUE(fs::exists(fetched_list_path()));

  clear_outgoing_for_testing();
  testing::internal::CaptureStdout();
  EXPECT_EQ(restore_pending_transfers(), 40u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "♻️ restored 40 pending PC->iOS transfer(s) from disk\n");
  EXPECT_FALSE(fs::exists(fetched_list_path())) << "restoring leaves the plain file";
  EXPECT_EQ(read_record<std::vector<PendingDownload>>(test_support::read_text_file(pending_downloads_path()))->size(),
            40u);

  for (int i = 60; i < 100; ++i) {
    finish_download("t" + std::to_string(i));
    ASSERT_TRUE(save_after_removal("t" + std::to_string(i)));
  }
  EXPECT_FALSE(fs::exists(pending_downloads_path())) << "an empty queue is no file";
  EXPECT_FALSE(fs::exists(fetched_list_path()));
}

// A save that comes before the saved queue is read (a download_done or a new
// staging as the program starts) adds to the saved queue, never writes over
// it: a restart after it gives back what was saved, less what was fetched.
TEST_F(QueueFile, ASaveBeforeTheRestoreKeepsTheSavedQueue) {
  struct Case {
    const char* label;
    std::function<void()> change;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a download_done of a saved entry",
       [] {
         finish_download("a");
         (void)save_after_removal("a");
       },
       {"b", "c"}},
      {"a download_done of another",
       [] {
         finish_download("zz");
         (void)save_after_removal("zz");
       },
       {"a", "b", "c"}},
      {"a new staging",
       [this] {
         enqueue(entry("new", file("new.bin"), 9));
         (void)save_pending_transfers();
       },
       {"a", "b", "c", "new"}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(save_queue_of_three());
    // The program starts again: nothing read yet.
    clear_outgoing_for_testing();
    forget_restore_for_testing();
    testing::internal::CaptureStdout();
    c.change();
    EXPECT_EQ(queued_ids(), c.kept) << c.label;
    clear_outgoing_for_testing();
    (void)restore_pending_transfers();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(queued_ids(), c.kept) << c.label << ", after a restart";
  }
}

// The start reads the saved queue back on a thread of its own while the LAN
// server already answers: what reads or changes the queue meanwhile waits for
// the read, so it finds the whole saved queue, and what it changes is kept,
// on disk too.
TEST_F(QueueFile, WhatComesDuringTheStartsRestoreFindsTheWholeQueue) {
  struct Case {
    const char* label;
    std::function<bool()> early;  // true when it found what it looked for
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a data-port header's look-up", [] { return queued_file("b").has_value(); }, {"a", "b", "c"}},
      {"a listing", [] { return queue_snapshot().size() == 3; }, {"a", "b", "c"}},
      {"a download_done",
       [] {
         const bool found = finish_download("a").has_value();
         return save_after_removal("a").has_value() && found;
       },
       {"b", "c"}},
      {"a new staging",
       [this] {
         enqueue(entry("new", file("new.bin"), 9));
         return save_pending_transfers().has_value();
       },
       {"a", "b", "c", "new"}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(save_queue_of_three());
    // The program starts again. Its first read of the saved queue fails, so
    // that the restore pauses before it reads again: the request comes well
    // before the queue is in the table.
    clear_outgoing_for_testing();
    forget_restore_for_testing();
    fail_queue_reads_for_testing(1);
    testing::internal::CaptureStdout();
    std::thread restoring = start_restoring_pending_transfers();
    const bool found = c.early();
    restoring.join();
    EXPECT_TRUE(found) << c.label;
    EXPECT_EQ(queued_ids(), c.kept) << c.label;
    clear_outgoing_for_testing();
    (void)restore_pending_transfers();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(queued_ids(), c.kept) << c.label << ", after a restart";
  }
}

TEST_F(QueueFile, TheFetchedListAfterACrash) {
  enqueue(entry("a", file("a.bin"), 1));
  enqueue(entry("b", file("b.bin"), 2));
  enqueue(entry("c", file("c.bin"), 3));
  ASSERT_TRUE(save_pending_transfers());
  // "a" fetched, a stale line for a transfer long gone, and a line cut short.
  std::ofstream(fetched_list_path()) << "\"a\"\n\"zz\"\nnot json\n\"b";
  clear_outgoing_for_testing();
  testing::internal::CaptureStdout();
  EXPECT_EQ(restore_pending_transfers(), 2u);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(queued_file("a"));
  EXPECT_TRUE(queued_file("b") && queued_file("c"));
  // A list without its snapshot names nothing that could come back.
  clear_outgoing_for_testing();
  fs::remove(pending_downloads_path());
  std::ofstream(fetched_list_path()) << "\"b\"\n";
  EXPECT_EQ(restore_pending_transfers(), 0u);
  EXPECT_FALSE(fs::exists(fetched_list_path()));
}

}  // namespace
}  // namespace hl::transfer_tables
