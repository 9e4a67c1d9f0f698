/*
 * Checks chunk plans, content types and folder walks by calling the helpers directly, and whole
 * sends through the Staging fixture. The fixture replaces the process-wide StagingDeps with a
 * scripted picker, counted ids, a fixed clock and a fixed LAN address, so replies and request
 * bodies can be compared as literal text. A test writes files below root_, calls send(), then
 * reads the reply, the queue snapshot, the history requests and the presence requests. History
 * requests arrive on the backend's thread, so history_bodies(), which flushes, comes before
 * history_requests_ is indexed.
 */
#include "transfer/staging.hpp"

#include <algorithm>
#include <cctype>

#include "testing/settings_backend.hpp"
#include "transfer/testing/test_support.hpp"
#include "transfer/transfer_tables/queue_file.hpp"

namespace hl::transfer {
namespace {

using testing_support::TransferTest;
namespace fs = std::filesystem;

// The backend, a loopback server whose address the settings hold.
test_support::HttpPeer* g_backend = nullptr;
// Registered during static initialization, before the tests run; googletest owns the environment.
// g_backend is null until the environment fills it through this address, so it must be used from
// fixtures and test bodies, not from other static initializers.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::SettingsBackendEnvironment(&g_backend));

constexpr const char* kPresencePath = "/rest/v1/rpc/update_device_presence";

TEST(ChunkPlan, Table) {
  // Size, chunk size, chunk count, on both sides of each limit. 50 MiB is 52,428,800: one byte
  // less stays a single chunk, exactly that gives two of 25 MiB. One byte under 500 MiB needs a
  // partial last chunk, so the count rounds up to 20; 1 GiB is 20.48 chunks of 50 MiB, hence 21.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> rows[] = {
      {0, 0, 0},
      {1, 1, 1},
      {52'428'799, 52'428'799, 1},
      {52'428'800, 26'214'400, 2},
      {524'287'999, 26'214'400, 20},
      {524'288'000, 52'428'800, 10},
      {1'073'741'824, 52'428'800, 21},
  };
  for (const auto& [size, chunk, chunks] : rows) {
    EXPECT_EQ(chunk_plan(size).chunk_size, chunk) << size;
    EXPECT_EQ(chunk_plan(size).total_chunks, chunks) << size;
  }
}

TEST(ContentType, ComparedExactly) {
  // Upper-case extensions fall back to the generic type, as do names without an extension; a
  // leading dot alone, as in .gitignore, does not start one. With several dots the last part
  // decides, and a byte that is not UTF-8 is just another unknown extension.
  const std::pair<const char*, const char*> rows[] = {
      {"clip.mov", "video/quicktime"},          {"CLIP.MOV", "application/octet-stream"},
      {"IMG_0001.JPG", "application/octet-stream"}, {"a.jpeg", "image/jpeg"},
      {".gitignore", "application/octet-stream"}, {"backup.tar.zip", "application/zip"},
      {"..", "application/octet-stream"},       {"noext", "application/octet-stream"},
      {"x.mkv", "video/x-matroska"},            {"x.\xff", "application/octet-stream"},
      {"song.m4a", "audio/mp4"},               {"doc.pdf", "application/pdf"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(content_type_for(name), type) << name;
}

class Staging : public TransferTest {
 protected:
  void SetUp() override {
    // The base goes first: it empties the tables, creates root_ and installs the history handler
    // that the sends below rely on.
    TransferTest::SetUp();
    StagingDeps d = default_staging_deps();
    // picked_ is read at the time of the call, so a test can change the picker's answer between
    // two sends. The lambdas hold this, which is why TearDown must put the default deps back
    // before the fixture is destroyed.
    d.pick = [this](bool folders, const std::string& title)
        -> std::expected<std::optional<std::vector<fs::path>>, std::string> {
      picker_calls_.push_back(std::string(folders ? "folders: " : "files: ") + title);
      return picked_;
    };
    // Eleven zeros and a one-digit counter fill the twelve digits of the last group; the first id
    // drawn ends in 1.
    d.new_uuid = [this] { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(++uuids_); };
    d.now_seconds = [] { return std::int64_t{1'740'816'000}; };
    d.lan_ip = [] { return std::optional<std::string>("192.168.1.20"); };
    set_staging_deps(d);
    g_backend->script(kPresencePath, {.status = 200, .body = "{}"});
    // The backend outlives a single test and its request list is not reset here, so presence()
    // counts from this mark. It has to be taken before the first send.
    requests_before_ = g_backend->requests().size();
    set_this_pc_uuid("pc-1");
    state_.server_port = 5000;
    // Differs from the address lan_ip returns above, so the presence body shows which of the two
    // was used.
    state_.lan_ip = "127.0.0.1";
  }
  void TearDown() override {
    set_staging_deps(default_staging_deps());
    // A successful send leaves this file behind; a leftover would let a later check for its
    // existence pass wrongly. Removing a missing file is no error, so tests that queue nothing get
    // through here too.
    fs::remove(transfer_tables::pending_downloads_path());
    TransferTest::TearDown();
  }

  std::expected<nlohmann::json, std::string> send(std::optional<std::vector<std::string>> paths, bool folders = false) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A copy, so the paths and picker choice of one send do not leak into the next.
    SendRequest request = page_;
    request.preset_paths = std::move(paths);
    request.pick_folder = folders;
    auto r = send_files_to_device(state_, request);
    // Both captures end before the error return, because googletest does not allow a second
    // capture of a stream while one is open. Standard output comes first, then standard error, so
    // printed_ does not show how the two interleaved.
    printed_ = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    if (!r) return std::unexpected(r.error());
    return nlohmann::json::parse(*r);
  }

  // The presence requests the backend had during this test.
  std::vector<test_support::PeerRequest> presence() const {
    std::vector<test_support::PeerRequest> out;
    const auto all = g_backend->requests();
    for (std::size_t i = requests_before_; i < all.size(); ++i)
      if (all[i].path.starts_with(kPresencePath)) out.push_back(all[i]);
    return out;
  }

  SendRequest page_{"user-1", "phone-1", "page-jwt", std::nullopt, false};  // what the window passes
  AppState state_;
  // Starts as a value holding an empty optional, which is a cancelled picker; an unexpected value
  // instead means no picker could be shown.
  std::expected<std::optional<std::vector<fs::path>>, std::string> picked_ = std::optional<std::vector<fs::path>>();
  std::vector<std::string> picker_calls_;
  std::size_t requests_before_ = 0;
  std::string printed_;
  // googletest builds a new fixture object for each test, so the ids start again at 1.
  int uuids_ = 0;
};

TEST_F(Staging, FoldersAreWalkedWithTheirNames) {
  write(root_ / "Photos" / "2024" / "a.jpg", "a");
  write(root_ / "Photos" / "cover.png", "c");
  fs::create_directories(root_ / "Photos" / "empty");
  write(root_ / "single.txt", "s");
  // The trailing slash must not cost the folder its name, and the missing path must vanish without
  // an error.
  auto entries = collect_send_files({root_ / "Photos/", root_ / "single.txt", root_ / "missing"});
  // Directory iteration has no fixed order, so the folder's files are sorted before comparing. The
  // last entry is left out of the sort, so the check still proves that single.txt follows the
  // folder, as given.
  std::sort(entries.begin(), entries.end() - 1, [](const auto& x, const auto& y) { return x.rel_path < y.rel_path; });
  EXPECT_EQ(entries, (std::vector<SendEntry>{
                         {root_ / "Photos" / "2024" / "a.jpg", "Photos/2024/a.jpg", "Photos"},
                         {root_ / "Photos" / "cover.png", "Photos/cover.png", "Photos"},
                         {root_ / "single.txt", "single.txt", std::nullopt},
                     }));
}

TEST_F(Staging, TheWalkStopsAtSixteenLevels) {
  fs::path deep = root_ / "L1";
  // Each pass writes a file in the current folder and then steps one deeper: level 2 puts at-1.txt
  // in L1, level 17 puts at-16.txt in L16 and leaves deep at L17. The chosen folder itself counts
  // as the first level.
  for (int level = 2; level <= 17; ++level) {
    write(deep / ("at-" + std::to_string(level - 1) + ".txt"), "x");
    deep /= "L" + std::to_string(level);
  }
  write(deep / "at-17.txt", "x");
  const auto entries = collect_send_files({root_ / "L1"});
  EXPECT_EQ(entries.size(), 16u);
  // The count alone would not tell which of the 17 files was dropped.
  for (const auto& e : entries) EXPECT_NE(e.path.filename(), "at-17.txt");
}

TEST_F(Staging, FilesAreQueuedWithRowsAndThePresenceIsRefreshed) {
  write(root_ / "clip.mov", std::string(10, 'v'));
  write(root_ / "Docs" / "x.pdf", "pdf");
  auto r = send(std::vector<std::string>{(root_ / "clip.mov").string(), (root_ / "Docs").string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["total_bytes"], 13);
  ASSERT_EQ((*r)["files"].size(), 2u);
  // nlohmann::json keeps object keys sorted, so the literal lists them alphabetically. The file is
  // under 50 MiB, so its chunk size is its own size, 10.
  EXPECT_EQ((*r)["files"][0].dump(),
            R"({"chunk_size":10,"filename":"clip.mov","size":10,"total_chunks":1,"transfer_id":"00000000-0000-4000-8000-000000000001"})");

  const auto queued = transfer_tables::queue_snapshot();
  ASSERT_EQ(queued.size(), 2u);
  const PendingDownload& mov = queued[0].download;
  EXPECT_EQ(mov.mimetype, "video/quicktime");
  EXPECT_EQ(mov.rel_path, "clip.mov");
  EXPECT_FALSE(mov.folder_name);
  EXPECT_EQ(mov.created_at, 1'740'816'000);
  // The base handler answers with one row however many were inserted, so the id is checked on the
  // first entry alone.
  EXPECT_EQ(mov.history_id, "00000000-0000-4000-8000-00000000a001");
  EXPECT_EQ(queued[1].download.folder_name, "Docs");
  EXPECT_EQ(queued[1].download.rel_path, "Docs/x.pdf");
  EXPECT_LT(queued[0].download.seq, queued[1].download.seq);

  const auto rows = history_bodies("POST");
  ASSERT_EQ(rows.size(), 1u) << "one insert for the batch";
  const auto batch = nlohmann::json::parse(rows[0]);
  ASSERT_EQ(batch.size(), 2u);
  const auto& row = batch[1];
  EXPECT_EQ(row["folder_name"], "Docs");
  EXPECT_EQ(row["sender_device"], "pc-1");
  EXPECT_EQ(row["receiver_device"], "phone-1");
  EXPECT_EQ(row["user_id"], "user-1");
  EXPECT_EQ(header(history_requests_[0], "Authorization"), "Bearer page-jwt");

  const auto sent = presence();
  ASSERT_EQ(sent.size(), 1u);
  // presence() matches by prefix; comparing the whole rest of the path also rules out a query
  // string.
  EXPECT_EQ(sent[0].path.substr(sent[0].path.find("/rest")), "/rest/v1/rpc/update_device_presence");
  EXPECT_EQ(sent[0].body, R"({"p_device_uuid":"pc-1","p_lan_endpoint":"192.168.1.20:5000"})");
  // The chunk size is printed in whole megabytes, so a ten-byte chunk shows as 0MB.
  EXPECT_NE(printed_.find("📤 Staging clip.mov (10 bytes, 1 chunks of 0MB) for download\n"), std::string::npos);
  EXPECT_NE(printed_.find("📊 Transfer history created for clip.mov\n"), std::string::npos);
  EXPECT_NE(printed_.find("✅ 2 file(s) staged for download (13 bytes total)\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(transfer_tables::pending_downloads_path()));
}

TEST_F(Staging, AFailedHistoryInsertLeavesTheFileStaged) {
  // Takes the place of the base handler for this test; the next SetUp installs that one again.
  // Requests answered here are not recorded in history_requests_.
  g_backend->handle(testing_support::kHistoryTable, [](const test_support::PeerRequest&) {
    return test_support::PeerReply{.status = 403, .body = R"({"message":"denied"})"};
  });
  write(root_ / "a.txt", "a");
  auto r = send(std::vector<std::string>{(root_ / "a.txt").string()});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["files"].size(), 1u);
  EXPECT_FALSE(transfer_tables::queue_snapshot().at(0).download.history_id);
  EXPECT_NE(printed_.find(R"(⚠️ History insert failed: {"message":"denied"})"), std::string::npos);
}

// A large folder's rows go in a few inserts of many rows, not one request per
// file, and every row is kept with its own id.
TEST_F(Staging, ManyFilesGoInBatchedInsertsAndEveryFileKeepsItsRow) {
  // Two rows over the limit force a second, short insert.
  const std::size_t count = transfer_history::kHistoryBatchRows + 2;
  for (std::size_t i = 0; i < count; ++i) write(root_ / "Album" / ("f" + std::to_string(i) + ".txt"), "x");
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> filenames;  // every row sent, in order
  g_backend->handle(testing_support::kHistoryTable, [&](const test_support::PeerRequest& r) {
    const auto body = nlohmann::json::parse(r.body);
    // Accepts a lone row object as well as an array, so the counting below works for either form.
    const auto sent = body.is_array() ? body : nlohmann::json::array({body});
    batch_sizes.push_back(sent.size());
    nlohmann::json stored = nlohmann::json::array();
    for (const auto& row : sent) {
      // The id is the row's running number across the inserts, taken before the name is appended,
      // so the second insert continues where the first ended instead of restarting at 0.
      stored.push_back({{"id", std::to_string(filenames.size())}, {"filename", row["filename"]}});
      filenames.push_back(row["filename"]);
    }
    return test_support::PeerReply{.status = 201, .body = stored.dump()};
  });
  auto r = send(std::vector<std::string>{(root_ / "Album").string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{transfer_history::kHistoryBatchRows, 2}));
  const auto queued = transfer_tables::queue_snapshot();
  ASSERT_EQ(queued.size(), count);
  ASSERT_EQ(filenames.size(), count);
  // The walk's order is not known, so names are compared by position rather than with f0, f1 and
  // so on. Equal positions prove that ids from both inserts landed on the right entries.
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(filenames[i], queued[i].download.filename);
    EXPECT_EQ(queued[i].download.history_id, std::to_string(i)) << queued[i].download.filename;
  }
  EXPECT_NE(printed_.find("📊 Transfer history created for " + queued.back().download.filename + "\n"),
            std::string::npos);
}

// Driven by hand without the window's session (empty texts), the rows and the
// presence go with the account the PC is signed in with, so the backend keeps
// the rows instead of refusing an anonymous insert.
TEST_F(Staging, WithoutTheWindowsSessionTheRowsGoWithThePcsAccount) {
  sign_in();
  // The user id, the phone and the token are all blank now, so user-1 in the row can only come
  // from the signed-in session.
  page_ = {"", "", "", std::nullopt, false};
  write(root_ / "later.txt", "l");
  auto r = send(std::vector<std::string>{(root_ / "later.txt").string()});
  ASSERT_TRUE(r) << r.error();
  const auto rows = history_bodies("POST");
  ASSERT_EQ(rows.size(), 1u);
  const auto sent = nlohmann::json::parse(rows[0]);
  EXPECT_EQ((sent.is_array() ? sent[0] : sent)["user_id"], "user-1");
  EXPECT_EQ(header(history_requests_[0], "Authorization"), "Bearer token-1");
  const auto presence_sent = presence();
  ASSERT_EQ(presence_sent.size(), 1u);
  EXPECT_EQ(header(presence_sent[0], "Authorization"), "Bearer token-1");
  EXPECT_EQ(transfer_tables::queue_snapshot().at(0).download.history_id, "00000000-0000-4000-8000-00000000a001");
}

TEST_F(Staging, APathThatIsNotUtf8IsRefusedAndTheQueueStaysSaveable) {
  sign_in();
  write(root_ / "Docs" / "good.txt", "g");
  // The byte 0xff never occurs in valid UTF-8. The error text expected below shows it as the
  // replacement character, ef bf bd.
  write(root_ / "Docs" / "bad\xff.txt", "b");
  auto r = send(std::vector<std::string>{(root_ / "Docs").string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot send " + (root_ / "Docs").string() +
                           "/bad\xef\xbf\xbd.txt: its path is not valid UTF-8 (rename it and send it again)");
  // good.txt was in the same folder, so one bad name refuses the whole batch, not just its own
  // file.
  EXPECT_TRUE(transfer_tables::queue_entries().empty()) << "nothing of the batch is queued";
  EXPECT_TRUE(history_requests_.empty());
  ASSERT_TRUE(send(std::vector<std::string>{(root_ / "Docs" / "good.txt").string()}));
  EXPECT_TRUE(transfer_tables::save_pending_transfers());
}

TEST_F(Staging, PickersAndEmptyChoices) {
  auto cancelled = send(std::nullopt);
  EXPECT_EQ(cancelled->dump(), R"({"error":"No files selected","files":[],"success":false})");
  // An empty list counts as no choice: the picker opens just as without a list, here for folders.
  auto empty_list = send(std::vector<std::string>{}, /*folders=*/true);
  EXPECT_EQ(empty_list->dump(), R"({"error":"No files selected","files":[],"success":false})");
  EXPECT_EQ(picker_calls_, (std::vector<std::string>{"files: Select files to send to iPhone",
                                                     "folders: Select folder(s) to send to iPhone"}));
  fs::create_directories(root_ / "empty");
  // The list is not empty, but it yields no files: an existing folder with nothing in it and a
  // path that does not exist.
  EXPECT_EQ(send(std::vector<std::string>{(root_ / "empty").string(), (root_ / "missing").string()})->dump(),
            R"({"error":"The selected folder is empty","files":[],"success":false})");
  write(root_ / "picked.txt", "p");
  picked_ = std::optional<std::vector<fs::path>>(std::vector<fs::path>{root_ / "picked.txt"});
  EXPECT_EQ((*send(std::nullopt))["files"][0]["filename"], "picked.txt");
  // A picker that cannot be shown fails the send itself, whereas a cancelled one gives a normal
  // reply with success false.
  picked_ = std::unexpected(std::string("No file picker is available on this desktop: none."));
  EXPECT_EQ(send(std::nullopt).error(), "No file picker is available on this desktop: none.");
  // Of the five sends above, just the one with picked.txt queued a file.
  EXPECT_EQ(presence().size(), 1u) << "only a send that staged something refreshes the presence";
}

}  // namespace
}  // namespace hl::transfer
