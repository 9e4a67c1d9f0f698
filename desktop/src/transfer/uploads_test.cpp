#include "platform/testing/file_faults.hpp"
#include "transfer/uploads.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include <unistd.h>

#include "core/json.hpp"
#include "transfer/feature.hpp"
#include "transfer/spare_file.hpp"
#include "transfer/testing/test_support.hpp"
#include "transfer/testing/upload_hooks.hpp"

namespace hl::transfer {
namespace {

using testing_support::TransferTest;
namespace fs = std::filesystem;

// A complete asked while another of the same upload puts the file in place.
constexpr std::string_view kStillMovingReply =
    R"({"error":"move failed: the file is still being put in place by an earlier complete; ask again when it is done",)"
    R"("success":false})";

class Uploads : public TransferTest {
 protected:
  static TransferInitRequest req(std::string id, std::string filename, std::uint64_t size,
                                 std::optional<std::string> rel = std::nullopt,
                                 std::optional<std::string> history = std::nullopt) {
    TransferInitRequest r;
    r.transfer_id = std::move(id);
    r.filename = std::move(filename);
    r.total_size = size;
    r.mimetype = "image/jpeg";
    r.relative_path = std::move(rel);
    r.history_record_id = std::move(history);
    return r;
  }

  nlohmann::json init(const TransferInitRequest& r) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RouteReply reply = stream_init(r, session_);
    transfer_history::flush_history(std::chrono::minutes(1));
    printed_ = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 200);
    return nlohmann::json::parse(reply.body);
  }

  nlohmann::json complete(const std::string& id) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RouteReply reply = stream_complete(id);
    transfer_history::flush_history(std::chrono::minutes(1));
    printed_ = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    return nlohmann::json::parse(reply.body);
  }

  // An upload whose every byte has arrived.
  void arrived(const std::string& id, const std::string& content) {
    auto e = transfer_tables::find_incoming(id).value();
    write(e.temp_path, content);
    transfer_tables::record_received_range(id, 0, content.size());
  }

  // The row objects of every insert, in order.
  std::vector<nlohmann::json> posted_rows() const {
    std::vector<nlohmann::json> out;
    for (const auto& body : history_bodies("POST"))
      for (const auto& row : nlohmann::json::parse(body)) out.push_back(row);
    return out;
  }

  // Whether a temporary file of the scheme made for `name` ("<id>__<file>")
  // is in the temporary folder.
  static bool held(const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it(transfer_tables::stream_temp_dir(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("." + name + ".tmp-")) return true;
    return false;
  }

  static std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }

  PairingSession session_{.user_id = "user-1", .phone_uuid = "phone-1", .pc_uuid = "pc-1"};
  std::string printed_;
};

TEST_F(Uploads, BadTransferIds) {
  // Longer than the data port's header holds (36 bytes): it could never receive a byte.
  for (std::string id : {std::string(65, 'a'), std::string(37, 'a'), std::string(64, 'a'), std::string(),
                         std::string("a.b"), std::string("a b"), std::string("caf\xc3\xa9"), std::string("../x")}) {
    EXPECT_EQ(init(req(id, "a.txt", 1)).dump(), R"({"error":"bad transfer id","success":false})") << id;
    EXPECT_EQ(printed_, "");
  }
  EXPECT_TRUE(init(req(std::string(36, 'a'), "a.txt", 1))["success"]);
}

TEST_F(Uploads, ANameOfUpTo255BytesIsReceivedWhateverTheId) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  EXPECT_EQ(init(req(id, std::string(256, 'n'), 3))["error"], "temp create failed");
  EXPECT_EQ(printed_, "❌ temp create failed: File name too long (os error 36)\n");
  const std::string longest = std::string(249, 'n') + "\xc3\xa9.jpg";  // 255 bytes, the é cut in the temporary name
  ASSERT_TRUE(init(req(id, longest, 3))["success"]) << printed_;
  const fs::path temp = transfer_tables::find_incoming(id)->temp_path;
  EXPECT_LE(temp.filename().native().size(), 255u);
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(init(req(id, longest, 3))["success"]) << "announced again: the same temporary file";
  arrived(id, "abc");
  EXPECT_EQ(complete(id)["destination"], (receive_ / longest).string());
  EXPECT_EQ(read(receive_ / longest), "abc");
}

// What completing could not name is refused before any byte travels.
TEST_F(Uploads, ANameInThePathTooLongIsRefusedAtTheStart) {
  const std::string too_long(256, 'f');
  for (const std::string& rel : {too_long + "/a.jpg", "Photos/" + too_long, "Photos/" + too_long + "/a.jpg"}) {
    EXPECT_EQ(init(req("up-1", "a.jpg", 3, rel)).dump(), R"({"error":"temp create failed","success":false})") << rel;
    EXPECT_EQ(printed_, "❌ temp create failed: File name too long (os error 36): a name in its path has 256 bytes, "
                        "255 at most\n");
    EXPECT_FALSE(transfer_tables::find_incoming("up-1"));
    EXPECT_FALSE(held("up-1__a.jpg"));
  }
  // 255 bytes fit; a numbered name for it, when a file takes the name, cannot.
  const std::string longest(255, 'f');
  write(receive_ / longest, "a file where the folder would go");
  ASSERT_TRUE(init(req("up-2", "a.jpg", 3, longest + "/a.jpg"))["success"]) << printed_;
  arrived("up-2", "abc");
  EXPECT_EQ(complete("up-2").dump(), R"({"error":"move failed: name too long","success":false})");
}

// A receive folder that cannot take the file is refused at the announcement,
// before any byte travels, with a sentence that names it and how to choose
// another, on the console too; nothing is made for the upload.
TEST_F(Uploads, AReceiveFolderThatCannotBeWrittenIsRefusedAtTheStart) {
  sign_in();
  const char* const was = std::getenv("XDG_DOWNLOAD_DIR");
  const std::optional<std::string> downloads_before = was ? std::optional<std::string>(was) : std::nullopt;
  const std::string window = "; choose another under Settings → Received Files Folder";
  const std::string no_window = ", or, without a window, start Harborlume with XDG_DOWNLOAD_DIR set to a folder it can write";
  struct Case {
    const char* label;
    fs::path folder;
    bool chosen;  // chosen in the window, else the Downloads folder
    std::string why;
  };
  std::vector<Case> cases = {
      {"a file in the Downloads folder's place", root_ / "Downloads", false, "Not a directory (os error 20)"},
      {"the Downloads folder below a file", root_ / "Downloads" / "inside", false, "Not a directory (os error 20)"},
  };
  if (::geteuid() != 0) cases.push_back({"a chosen folder without write permission", receive_, true, "Permission denied (os error 13)"});
  write(root_ / "Downloads", "a file where the folder would go");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    history_requests_.clear();
    if (c.chosen) {
      set_custom_receive_dir(c.folder);
      fs::permissions(c.folder, fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      set_custom_receive_dir(std::nullopt);
      ::setenv("XDG_DOWNLOAD_DIR", c.folder.c_str(), 1);
    }
    const std::string sentence =
        "the receive folder " + c.folder.string() + " can't be written (" + c.why + ")" + window + (c.chosen ? "" : no_window);
    const auto reply = init(req("up-1", "a.jpg", 3));
    if (c.chosen) fs::permissions(c.folder, fs::perms::owner_all);
    EXPECT_EQ(reply, (nlohmann::json{{"error", sentence}, {"success", false}}));
    EXPECT_EQ(printed_, "❌ stream init up-1 refused: " + sentence + "\n");
    EXPECT_FALSE(transfer_tables::find_incoming("up-1"));
    EXPECT_FALSE(held("up-1__a.jpg"));
    EXPECT_TRUE(history_bodies("POST").empty());
  }
  if (downloads_before)
    ::setenv("XDG_DOWNLOAD_DIR", downloads_before->c_str(), 1);
  else
    ::unsetenv("XDG_DOWNLOAD_DIR");
  // Once the folder can be written, the same announcement goes through.
  set_custom_receive_dir(receive_);
  EXPECT_TRUE(init(req("up-1", "a.jpg", 3))["success"]) << printed_;
  EXPECT_TRUE(fs::is_empty(receive_)) << "the check leaves nothing behind";
}

TEST_F(Uploads, AFolderWhoseNameIsTakenByAFileGetsAFreeName) {
  write(receive_ / "Photos", "a file where the folder would go");
  write(receive_ / "Photos (1)", "another");
  for (const std::string id : {"up-1", "up-2"}) {
    init(req(id, "a.jpg", 3, std::string("Photos/2024/a.jpg")));
    arrived(id, id.substr(0, 3));
  }
  EXPECT_EQ(complete("up-1")["destination"], (receive_ / "Photos (2)" / "2024" / "a.jpg").string());
  EXPECT_EQ(complete("up-2")["destination"], (receive_ / "Photos (2)" / "2024" / "a (1).jpg").string())
      << "the next file of the folder goes beside it";
  EXPECT_EQ(read(receive_ / "Photos"), "a file where the folder would go");
}

// A receive folder others may write too (a shared folder with the sticky
// bit): a folder of the path's name that another account made is passed over
// for a new name, so the user's file never lands in another's folder.
TEST_F(Uploads, AnotherAccountsFolderIsPassedOverForANewName) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
  fs::permissions(receive_, fs::perms::all | fs::perms::sticky_bit);
  const fs::path theirs = receive_ / "L7Album";
  fs::create_directories(theirs / "2024");
  for (const fs::path& p : {theirs, theirs / "2024"}) ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
  fs::create_directory(receive_ / "L7Album (1)");  // another of theirs
  ASSERT_EQ(::lchown((receive_ / "L7Album (1)").c_str(), 65534, 65534), 0);
  init(req("up-1", "photo.jpg", 3, std::string("L7Album/2024/photo.jpg")));
  arrived("up-1", "abc");
  EXPECT_EQ(complete("up-1")["destination"], (receive_ / "L7Album (2)" / "2024" / "photo.jpg").string());
  EXPECT_TRUE(fs::is_empty(theirs / "2024"));
  init(req("up-2", "photo.jpg", 3, std::string("L7Album/2024/photo.jpg")));
  arrived("up-2", "def");
  EXPECT_EQ(complete("up-2")["destination"], (receive_ / "L7Album (2)" / "2024" / "photo (1).jpg").string())
      << "the user's own folder made for the first is entered again";
}

// The room the disk reports, and what the uploads waiting for their bytes hold.
TEST_F(Uploads, AnUploadThatWouldFillTheDiskIsRefused) {
  const std::uint64_t GiB = std::uint64_t{1} << 30;
  std::uint64_t available = 0, total = 0;
  set_disk_space_probe_for_testing([&](const fs::path&) -> std::expected<platform::DiskSpace, std::string> {
    return platform::DiskSpace{available, total};
  });
  struct Case {
    std::uint64_t available, total, size;
    bool accepted;
  };
  const Case rows[] = {
      {GiB + 4096, 100 * GiB, 4096, true},  // 1 GiB kept free on a large disk
      {GiB + 4096, 100 * GiB, 4097, false},
      {10 * GiB, 100 * GiB, 9 * GiB + 1, false},
      {4 * GiB / 20 + 4096, 4 * GiB, 4096, true},  // 5 % of a small one
      {4 * GiB / 20 + 4096, 4 * GiB, 4097, false},
      {100, 4 * GiB, 1, false},
      {0, 4 * GiB, 0, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    available = row.available;
    total = row.total;
    const std::string id = "room-" + std::to_string(++n);
    if (row.accepted) {
      EXPECT_TRUE(init(req(id, "a.bin", row.size))["success"]) << n << printed_;
    } else {
      EXPECT_EQ(init(req(id, "a.bin", row.size)).dump(), R"({"error":"preallocate failed","success":false})") << n;
      EXPECT_TRUE(printed_.starts_with("❌ preallocate failed: not enough free disk space: ")) << printed_;
      EXPECT_FALSE(held(id + "__a.bin"));
    }
    (void)stream_abort(id);
  }

  // What the open uploads still have to receive may come to 8 GiB together.
  available = total = std::uint64_t{1} << 50;
  transfer_tables::put_incoming("waiting", IncomingStream{transfer_tables::stream_temp_dir() / "waiting__x", {}, 8 * GiB - 10, "x", std::nullopt});
  EXPECT_TRUE(init(req("fits", "a.bin", 10))["success"]);
  EXPECT_EQ(init(req("over", "b.bin", 1))["error"], "preallocate failed");
  EXPECT_EQ(printed_, "❌ preallocate failed: the open uploads still have to receive 8589934592 bytes; 1 more would "
                      "pass the limit of 8589934592\n");
  transfer_tables::record_received_range("waiting", 0, 1);
  transfer_tables::record_received_range("fits", 0, 1);
  EXPECT_EQ(init(req("over", "b.bin", 3))["error"], "preallocate failed") << "a byte sent frees that byte alone";
  EXPECT_FALSE(held("over__b.bin"));
  EXPECT_TRUE(init(req("over", "b.bin", 2))["success"]) << printed_;
  set_disk_space_probe_for_testing({});
}

// A receive folder on another drive must hold the file too: completing copies it there.
TEST_F(Uploads, AFileThatDoesNotFitInTheReceiveFolderIsRefused) {
  const std::uint64_t GiB = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t receive_device, receive_available;
    bool accepted;
  };
  const Case rows[] = {
      {1, 0, true},               // the same drive: the temporary file's room is the file's
      {2, GiB + 4096, true},      // another drive with room beside its margin
      {2, GiB + 4095, false},
      {2, 0, false},
  };
  std::vector<fs::path> measured;  // the receive folder's side
  int n = 0;
  for (const auto& row : rows) {
    set_disk_space_probe_for_testing([&](const fs::path& p) -> std::expected<platform::DiskSpace, std::string> {
      if (p == transfer_tables::stream_temp_dir()) return platform::DiskSpace{100 * GiB, 100 * GiB, 1};
      measured.push_back(p);
      return platform::DiskSpace{row.receive_available, 100 * GiB, row.receive_device};
    });
    const std::string id = "room-" + std::to_string(++n);
    if (row.accepted) {
      EXPECT_TRUE(init(req(id, "a.bin", 4096))["success"]) << n << printed_;
    } else {
      EXPECT_EQ(init(req(id, "a.bin", 4096)).dump(), R"({"error":"preallocate failed","success":false})") << n;
      EXPECT_EQ(printed_, "❌ preallocate failed: not enough free disk space in the receive folder: 4096 bytes "
                          "announced, " + std::to_string(row.receive_available) + " free, 1073741824 kept free\n");
      EXPECT_FALSE(transfer_tables::find_incoming(id));
    }
    (void)stream_abort(id);
  }
  EXPECT_EQ(measured, std::vector<fs::path>(4, receive_));
  set_disk_space_probe_for_testing({});
}

TEST_F(Uploads, AtMost1024UploadsAreOpenAtOnceEmptyOnesToo) {
  for (std::size_t i = 0; i + 1 < kMaxOpenUploads; ++i) {
    const std::string id = "open-" + std::to_string(i);
    transfer_tables::put_incoming(id, IncomingStream{transfer_tables::stream_temp_dir() / (id + "__x"), {}, 0, "x", std::nullopt});
  }
  EXPECT_TRUE(init(req("last", "a.bin", 0))["success"]) << printed_;
  EXPECT_EQ(init(req("one-more", "b.bin", 0)).dump(), R"({"error":"too many uploads open","success":false})");
  EXPECT_EQ(printed_, "❌ stream init one-more refused: 1024 uploads are open already, the most there may be\n");
  EXPECT_FALSE(held("one-more__b.bin"));
  EXPECT_TRUE(init(req("last", "a.bin", 0))["success"]) << "a known upload still resumes";
  (void)stream_abort("last");
  EXPECT_TRUE(init(req("one-more", "b.bin", 0))["success"]) << "a place freed by an abort";
}

TEST_F(Uploads, AReservationThatFailsLeavesNoFile) {
  set_disk_space_probe_for_testing([](const fs::path&) -> std::expected<platform::DiskSpace, std::string> {
    return platform::DiskSpace{~std::uint64_t{0}, ~std::uint64_t{0}};
  });
  EXPECT_EQ(init(req("up-1", "huge.bin", (std::uint64_t{1} << 53) - 1))["error"], "preallocate failed");
  EXPECT_TRUE(printed_.starts_with("❌ preallocate failed: ")) << printed_;
  EXPECT_FALSE(held("up-1__huge.bin"));
  EXPECT_FALSE(transfer_tables::find_incoming("up-1"));
  set_disk_space_probe_for_testing({});
}

TEST_F(Uploads, ANewUploadGetsASizedTemporaryFile) {
  const auto reply = init(req("up-1", "photo.jpg", 1000));
  EXPECT_EQ(reply.dump(), R"({"accepted":true,"resume":[],"success":true,"tcp_port":5001})");
  const fs::path temp = transfer_tables::find_incoming("up-1").value().temp_path;
  EXPECT_EQ(temp.parent_path(), transfer_tables::stream_temp_dir());
  EXPECT_TRUE(std::regex_match(temp.filename().string(),
                               std::regex("\\.up-1__photo\\.jpg\\.tmp-" + std::to_string(::getpid()) + "-[0-9a-f]{16}")))
      << temp << ": hidden, random, of this run";
  EXPECT_EQ(fs::file_size(temp), 1000u);
  EXPECT_EQ(printed_, "📦 stream init up-1 (1000 bytes) → " + temp.string() + "\n");
  const auto entry = transfer_tables::find_incoming("up-1").value();
  EXPECT_EQ(entry.rel_path, "photo.jpg");
  EXPECT_EQ(entry.total_size, 1000u);
  EXPECT_FALSE(entry.history_id) << "nobody signed in: no row";
  EXPECT_TRUE(history_requests_.empty());
}

TEST_F(Uploads, NamesAreCleanedAndTheHistoryRowFollowsThePath) {
  sign_in();
  init(req("up-1", "..\\evil:name.jpg", 5, std::string("../Photos/2024/a.jpg")));
  auto e = transfer_tables::find_incoming("up-1").value();
  EXPECT_TRUE(e.temp_path.filename().string().starts_with(".up-1__.._evil_name.jpg.tmp-")) << e.temp_path;
  EXPECT_EQ(e.rel_path, "Photos/2024/a.jpg");
  EXPECT_EQ(e.history_id, "00000000-0000-4000-8000-00000000a001");
  const auto row = posted_rows().at(0);
  EXPECT_EQ(row["filename"], "a.jpg");
  EXPECT_EQ(row["folder_name"], "Photos");
  EXPECT_EQ(row["sender_device"], "phone-1");
  EXPECT_EQ(row["receiver_device"], "pc-1");
  EXPECT_EQ(row["user_id"], "user-1");
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["filesize_bytes"], 5);

  init(req("up-2", "b.txt", 1, std::string("   "), std::string("  ")));
  e = transfer_tables::find_incoming("up-2").value();
  EXPECT_EQ(e.rel_path, "b.txt");
  EXPECT_EQ(posted_rows().at(1)["folder_name"], nullptr);

  init(req("up-3", "c.txt", 1, std::nullopt, std::string("phone-row-7")));
  EXPECT_EQ(transfer_tables::find_incoming("up-3").value().history_id, "phone-row-7");
  EXPECT_EQ(posted_rows().size(), 2u) << "the phone's row is used as it is";
  init(req("up-4", "d.txt", 1, std::nullopt, std::string("0000b-7")));
  arrived("up-4", "d");
  EXPECT_TRUE(complete("up-4")["success"]);
  ASSERT_EQ(history_requests_.size(), 3u);
  EXPECT_EQ(history_requests_[2].path, "/rest/v1/transfer_history?id=eq.0000b-7");
  EXPECT_EQ(history_requests_[2].body, R"({"status":"successful"})");
}

// The rows reach the backend after the replies, in order, and all of them:
// the insert first, then the status and the numbered name.
TEST_F(Uploads, HistoryRowsDoNotHoldUpTheReplies) {
  sign_in();
  // The rows wait for the flush after each reply: one sent on the way to a
  // reply reaches the backend while the reply is being made.
  transfer_history::HistoryDeps h = transfer_history::history_deps();
  h.gather = std::chrono::minutes(1);
  set_history_deps(h);
  std::atomic<bool> replying{false};
  std::vector<std::string> sent;  // method and when, in order
  history_before_ = [&sent, &replying](const test_support::PeerRequest& r) {
    sent.push_back(r.method + (replying ? " on the reply" : " later"));
  };
  const auto reply_to = [&replying](const std::function<RouteReply()>& call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    replying = true;
    RouteReply reply = call();
    replying = false;
    transfer_history::flush_history(std::chrono::minutes(1));
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return reply;
  };
  write(receive_ / "a.jpg", "old");
  EXPECT_EQ(reply_to([&] { return stream_init(req("up-1", "a.jpg", 3), session_); }).status, 200);
  arrived("up-1", "abc");
  EXPECT_TRUE(nlohmann::json::parse(reply_to([] { return stream_complete("up-1"); }).body)["success"]);
  EXPECT_EQ(reply_to([&] { return stream_init(req("up-2", "b.jpg", 3), session_); }).status, 200);
  EXPECT_EQ(reply_to([] { return stream_abort("up-2"); }).body, R"({"success":true})");
  EXPECT_EQ(sent, (std::vector<std::string>{"POST later", "PATCH later", "PATCH later", "POST later", "PATCH later"}));
  EXPECT_EQ(history_bodies("PATCH"), (std::vector<std::string>{R"({"status":"successful"})", R"({"filename":"a (1).jpg"})",
                                                               R"({"status":"failed"})"}));

  // Completed before its row went out: the row goes out as the upload ended,
  // under its final name, and nothing is patched. The row waits for the flush
  // however slowly this machine gets to the complete.
  history_before_ = [&sent](const test_support::PeerRequest& r) { sent.push_back(r.method + " " + r.path); };
  sent.clear();
  history_requests_.clear();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  write(receive_ / "c.jpg", "old");
  (void)stream_init(req("up-3", "c.jpg", 3), session_);
  arrived("up-3", "abc");
  EXPECT_TRUE(nlohmann::json::parse(stream_complete("up-3").body)["success"]);
  transfer_history::flush_history(std::chrono::minutes(1));
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /rest/v1/transfer_history"}));
  ASSERT_EQ(posted_rows().size(), 1u);
  EXPECT_EQ(posted_rows()[0]["status"], "successful");
  EXPECT_EQ(posted_rows()[0]["filename"], "c (1).jpg");

  // Completed while the backend had not answered the insert yet: the patch
  // follows the insert and names its row.
  std::promise<void> gate, posting;
  std::shared_future<void> opened = gate.get_future().share();
  history_before_ = [&sent, &posting, opened](const test_support::PeerRequest& r) {
    if (r.method == "POST") {
      posting.set_value();
      opened.wait();
    }
    sent.push_back(r.method + " " + r.path);
  };
  sent.clear();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  (void)stream_init(req("up-4", "d.jpg", 3), session_);
  transfer_history::flush_history(std::chrono::milliseconds(0));
  posting.get_future().wait();
  arrived("up-4", "abc");
  EXPECT_TRUE(nlohmann::json::parse(stream_complete("up-4").body)["success"]);
  gate.set_value();
  transfer_history::flush_history(std::chrono::minutes(1));
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  history_before_ = {};
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /rest/v1/transfer_history",
                                            "PATCH /rest/v1/transfer_history?id=eq.00000000-0000-4000-8000-00000000a001"}));
}

// After the first upload each new one names a file made ahead; what an upload
// gets is the same either way.
TEST_F(Uploads, TemporaryFilesMadeAhead) {
  init(req("up-1", "a.bin", 10));
  wait_for_spare_file_for_testing();
  EXPECT_EQ(entries(transfer_tables::stream_temp_dir()), 1u) << "the file made ahead shows nowhere";
  init(req("up-2", "b.bin", 5));
  wait_for_spare_file_for_testing();
  EXPECT_EQ(read(transfer_tables::find_incoming("up-2")->temp_path), std::string(5, '\0'));
  EXPECT_EQ(entries(transfer_tables::stream_temp_dir()), 2u);

  EXPECT_TRUE(init(req("up-3", "c.bin", 6))["success"]);
  EXPECT_EQ(read(transfer_tables::find_incoming("up-3")->temp_path), std::string(6, '\0'));
  init(req("up-4", "d.bin", 2));
  EXPECT_EQ(read(transfer_tables::find_incoming("up-4")->temp_path), std::string(2, '\0'));
  wait_for_spare_file_for_testing();

  // A reservation that fails takes the name away again; the next still works.
  set_disk_space_probe_for_testing([](const fs::path&) -> std::expected<platform::DiskSpace, std::string> {
    return platform::DiskSpace{~std::uint64_t{0}, ~std::uint64_t{0}};
  });
  EXPECT_EQ(init(req("up-5", "huge.bin", (std::uint64_t{1} << 53) - 1))["error"], "preallocate failed");
  set_disk_space_probe_for_testing({});
  EXPECT_FALSE(held("up-5__huge.bin"));
  wait_for_spare_file_for_testing();
  EXPECT_TRUE(init(req("up-6", "e.bin", 1))["success"]);
  EXPECT_EQ(fs::file_size(transfer_tables::find_incoming("up-6")->temp_path), 1u);
  EXPECT_EQ(entries(transfer_tables::stream_temp_dir()), 5u);
  arrived("up-6", "e");
  EXPECT_TRUE(complete("up-6")["success"]);
  EXPECT_EQ(read(receive_ / "e.bin"), "e");
}

TEST_F(Uploads, AKnownUploadResumesAndItsFileIsLeftAlone) {
  init(req("up-1", "a.bin", 100));
  const fs::path temp = transfer_tables::find_incoming("up-1")->temp_path;
  write(temp, std::string(100, 'x'));
  transfer_tables::record_received_range("up-1", 0, 40);
  transfer_tables::record_received_range("up-1", 60, 80);
  EXPECT_EQ(init(req("up-1", "a.bin", 100))["resume"].dump(), R"([{"end":60,"start":40},{"end":100,"start":80}])");
  EXPECT_EQ(read(temp), std::string(100, 'x'));
  transfer_tables::record_received_range("up-1", 40, 60);
  transfer_tables::record_received_range("up-1", 80, 100);
  EXPECT_EQ(init(req("up-1", "a.bin", 100))["resume"].dump(), "[]");
}

TEST_F(Uploads, AKnownIdForAnotherFileIsRefusedWithoutTouchingIt) {
  init(req("up-1", "a.bin", 100));
  const fs::path temp = transfer_tables::find_incoming("up-1")->temp_path;
  write(temp, std::string(100, 'x'));
  transfer_tables::record_received_range("up-1", 0, 100);
  const TransferInitRequest others[] = {req("up-1", "a.bin", 50), req("up-1", "a.bin", 200), req("up-1", "b.bin", 100),
                                        req("up-1", "a.bin", 100, std::string("Folder/a.bin"))};
  for (const auto& other : others) {
    EXPECT_EQ(init(other).dump(), R"({"error":"transfer id in use by another upload","success":false})");
    EXPECT_NE(printed_.find("🔒 stream init up-1 refused"), std::string::npos);
  }
  EXPECT_EQ(read(temp), std::string(100, 'x'));
  EXPECT_EQ(transfer_tables::find_incoming("up-1")->received_ranges, (transfer_tables::RangeList{{0, 100}}));
}

// Two ids that make the same name ("a" with "b__c", "a__b" with "c"), or
// names planted where the temporary files go: every upload gets a file of
// its own.
TEST_F(Uploads, EveryUploadGetsATemporaryFileOfItsOwn) {
  for (int n = 0; n < 200; ++n)
    write(transfer_tables::stream_temp_dir() / (".a__b__c.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)), "planted");
  EXPECT_TRUE(init(req("a", "b__c", 1))["success"]);
  EXPECT_TRUE(init(req("a__b", "c", 1))["success"]);
  EXPECT_NE(transfer_tables::find_incoming("a")->temp_path, transfer_tables::find_incoming("a__b")->temp_path);
  EXPECT_EQ(read(transfer_tables::find_incoming("a")->temp_path), std::string(1, '\0'));
}

TEST_F(Uploads, TemporaryFileFailures) {
  EXPECT_EQ(init(req("up-1", std::string(300, 'n'), 1)).dump(), R"({"error":"temp create failed","success":false})");
  EXPECT_EQ(printed_, "❌ temp create failed: File name too long (os error 36)\n");
  EXPECT_FALSE(transfer_tables::find_incoming("up-1"));
  EXPECT_EQ(init(req("up-2", "huge.bin", std::uint64_t{1} << 62)).dump(),
            R"({"error":"preallocate failed","success":false})");
  EXPECT_TRUE(printed_.starts_with("❌ preallocate failed: ")) << printed_;
  EXPECT_FALSE(transfer_tables::find_incoming("up-2"));
  EXPECT_FALSE(held("up-2__huge.bin"));
  EXPECT_TRUE(init(req("up-3", "empty.txt", 0))["success"]);
  EXPECT_EQ(fs::file_size(transfer_tables::find_incoming("up-3")->temp_path), 0u);
}

TEST_F(Uploads, CompletionNeedsEveryByte) {
  EXPECT_EQ(complete("nope").dump(), R"({"error":"unknown transfer","success":false})");
  init(req("up-1", "a.bin", 100));
  transfer_tables::record_received_range("up-1", 0, 50);
  transfer_tables::record_received_range("up-1", 60, 100);
  EXPECT_EQ(complete("up-1").dump(), R"({"error":"incomplete","received":90,"success":false,"total":100})");
  EXPECT_TRUE(transfer_tables::find_incoming("up-1"));
}

TEST_F(Uploads, ASingleFileTakesTheFirstFreeName) {
  sign_in();
  write(receive_ / "photo.jpg", "first");
  write(receive_ / "photo (1).jpg", "second");
  init(req("up-1", "photo.jpg", 5));
  arrived("up-1", "third");
  const auto reply = complete("up-1");
  const fs::path target = receive_ / "photo (2).jpg";
  EXPECT_EQ(reply.dump(), nlohmann::json({{"destination", target.string()},
                                          {"filename", "photo.jpg"},
                                          {"success", true},
                                          {"total_bytes", 5}})
                              .dump());
  EXPECT_EQ(read(target), "third");
  EXPECT_EQ(read(receive_ / "photo.jpg"), "first");
  EXPECT_NE(printed_.find("✅ stream complete up-1 → " + target.string() + "\n"), std::string::npos) << printed_;
  EXPECT_EQ(history_bodies("PATCH"), (std::vector<std::string>{R"({"status":"successful"})", R"({"filename":"photo (2).jpg"})"}));
  EXPECT_FALSE(transfer_tables::find_incoming("up-1"));
  EXPECT_FALSE(held("up-1__photo.jpg"));
  EXPECT_EQ(complete("up-1").dump(), reply.dump()) << "asked again: the same answer, nothing moved again";
  EXPECT_EQ(history_bodies("PATCH").size(), 2u);
}

TEST_F(Uploads, NumberedNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"}, {".gitignore", ".gitignore (1)"}};
  int n = 0;
  for (const auto& [name, numbered] : rows) {
    write(receive_ / name, "old");
    const std::string id = "up-" + std::to_string(++n);
    init(req(id, name, 3));
    arrived(id, "new");
    EXPECT_EQ(complete(id)["destination"], (receive_ / numbered).string());
    EXPECT_EQ(read(receive_ / name), "old");
  }
}

TEST_F(Uploads, AFileOfAFolderGetsItsFoldersAndNeverReplacesOne) {
  sign_in();
  init(req("up-1", "a.jpg", 3, std::string("Photos/2024/a.jpg")));
  arrived("up-1", "one");
  EXPECT_EQ(complete("up-1")["destination"], (receive_ / "Photos" / "2024" / "a.jpg").string());
  init(req("up-2", "a.jpg", 3, std::string("Photos/2024/a.jpg")));
  arrived("up-2", "two");
  const auto second = complete("up-2");
  EXPECT_EQ(second["destination"], (receive_ / "Photos" / "2024" / "a (1).jpg").string());
  EXPECT_EQ(second["filename"], "Photos/2024/a.jpg");
  EXPECT_EQ(read(receive_ / "Photos" / "2024" / "a.jpg"), "one");
}

TEST_F(Uploads, AMoveThatFailsKeepsTheUploadForAnotherTry) {
  sign_in();
  init(req("up-1", "a.jpg", 3, std::string("Photos/a.jpg")));
  arrived("up-1", "abc");
  const fs::path temp = transfer_tables::find_incoming("up-1")->temp_path;
  fs::rename(temp, root_ / "away");
  EXPECT_EQ(complete("up-1").dump(), R"x({"error":"move failed: No such file or directory (os error 2)","success":false})x");
  EXPECT_NE(printed_.find("❌ upload up-1 received whole but not put in place: No such file or directory (os error 2)"),
            std::string::npos)
      << printed_;
  EXPECT_EQ(history_bodies("PATCH").back(), R"({"status":"failed"})");
  EXPECT_TRUE(transfer_tables::find_incoming("up-1"));
  fs::rename(root_ / "away", temp);
  EXPECT_TRUE(complete("up-1")["success"]);
  EXPECT_EQ(read(receive_ / "Photos" / "a.jpg"), "abc");
}

TEST_F(Uploads, NothingLeavesTheReceiveFolder) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, receive_ / "Linked");
  init(req("up-1", "a.jpg", 3, std::string("Linked/deeper/a.jpg")));
  arrived("up-1", "abc");
  // A link is passed over for a folder of its own, as a file of that name is.
  EXPECT_EQ(complete("up-1")["destination"], (receive_ / "Linked (1)" / "deeper" / "a.jpg").string());
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is created through the link";
  // An entry whose path is not plain (cleaning never makes one) is refused too.
  transfer_tables::put_incoming("up-2", IncomingStream{transfer_tables::stream_temp_dir() / "up-2__x", {}, 0, "../x", std::nullopt});
  EXPECT_EQ(complete("up-2")["error"], "move failed: path leaves the receive folder");
}

TEST_F(Uploads, AReceiveFolderOnAnotherDriveWithoutHardLinks) {
  platform::force_cross_device_moves_for_testing(true);
  platform::refuse_for_testing({.hard_links = false, .no_replace_rename = true});
  write(receive_ / "photo.jpg", "old");
  init(req("up-1", "photo.jpg", 3));
  arrived("up-1", "new");
  const auto reply = complete("up-1");
  platform::force_cross_device_moves_for_testing(false);
  platform::refuse_for_testing({});
  EXPECT_EQ(reply["destination"], (receive_ / "photo (1).jpg").string()) << reply.dump();
  EXPECT_EQ(read(receive_ / "photo (1).jpg"), "new");
  EXPECT_EQ(read(receive_ / "photo.jpg"), "old");
}

// A folder of the receive folder that is another drive mounted there: the
// copy is made in the folder the file lands in, so naming it never crosses
// drives, and the upload lands whole.
TEST_F(Uploads, AnUploadIntoADriveMountedInTheReceiveFolderLandsWhole) {
  fs::create_directories(receive_ / "Drive");
  platform::mount_for_testing(receive_ / "Drive");
  const std::string content(std::size_t{2} << 20, 'd');
  init(req("up-1", "a.jpg", content.size(), std::string("Drive/Photos/a.jpg")));
  arrived("up-1", content);
  auto reply = complete("up-1");
  platform::mount_for_testing({});
  EXPECT_EQ(reply["destination"], (receive_ / "Drive" / "Photos" / "a.jpg").string()) << reply.dump();
  EXPECT_TRUE(read(receive_ / "Drive" / "Photos" / "a.jpg") == content);
  EXPECT_EQ(entries(receive_ / "Drive" / "Photos"), 1u) << "no hidden copy left";
  EXPECT_EQ(entries(receive_), 1u);
}

// Two completes of one upload at once (the phone asks again when the first
// answer is slow): one file, one "successful" row, and both get its answer.
TEST_F(Uploads, TwoCompletesAtOnceDeliverOneFile) {
  sign_in();
  for (const bool other_drive : {false, true}) {
    SCOPED_TRACE(other_drive ? "to another drive" : "on the same drive");
    fs::remove_all(receive_);
    fs::create_directories(receive_);
    history_requests_.clear();
    platform::force_cross_device_moves_for_testing(other_drive);
    const std::string content(std::size_t{1} << 20, 'p');
    init(req("up-1", "photo.jpg", content.size(), std::nullopt, std::string("0000b-7")));
    arrived("up-1", content);
    ::testing::internal::CaptureStdout();
    std::latch start(2);
    auto ask = [&] {
      start.arrive_and_wait();
      return stream_complete("up-1").body;
    };
    auto first = std::async(std::launch::async, ask), second = std::async(std::launch::async, ask);
    std::string a = first.get(), b = second.get();
    ::testing::internal::GetCapturedStdout();
    platform::force_cross_device_moves_for_testing(false);
    // The one asked while the other put the file in place was told so at once.
    if (a == kStillMovingReply) std::swap(a, b);
    if (b != kStillMovingReply) {
      EXPECT_EQ(a, b);
    }
    EXPECT_EQ(nlohmann::json::parse(a)["destination"], (receive_ / "photo.jpg").string()) << a;
    EXPECT_EQ(entries(receive_), 1u);
    EXPECT_EQ(read(receive_ / "photo.jpg"), content);
    EXPECT_EQ(history_bodies("PATCH"), (std::vector<std::string>{R"({"status":"successful"})"}));
    EXPECT_EQ(complete("up-1").dump(), a) << "asked again later: the same answer";
  }
  // A new announcement of the id is a new upload.
  EXPECT_TRUE(init(req("up-1", "photo.jpg", 1))["success"]);
  EXPECT_EQ(complete("up-1")["error"], "incomplete");
}

// A copy to another drive held at its first write until let go, as on a
// slow drive; let go at the latest when it ends.
class HeldCopy {
 public:
  HeldCopy() {
    platform::set_write_fault_for_testing([this, opened = gate_.get_future().share()](std::uint64_t) {
      if (first_.exchange(false)) copying_.set_value();
      opened.wait();
      return true;
    });
  }
  ~HeldCopy() {
    let_go();
    platform::set_write_fault_for_testing({});
  }
  void wait_until_copying() { copying_.get_future().wait(); }
  void let_go() {
    std::call_once(let_go_, [&] { gate_.set_value(); });
  }

 private:
  std::promise<void> copying_, gate_;
  std::once_flag let_go_;
  std::atomic<bool> first_{true};
};

// The phone repeats a complete whose answer is slow to come, and the request
// threads are few: while one complete copies the file to another drive, its
// repeats are answered at once, that the file is still being put in place,
// and leave the upload to the first; asked after it, they get its answer.
TEST_F(Uploads, RepeatsOfACompleteDoNotWaitForItsCopy) {
  sign_in();
  platform::force_cross_device_moves_for_testing(true);
  init(req("up-1", "clip.mov", 3, std::nullopt, std::string("0000b-7")));
  arrived("up-1", "abc");
  history_requests_.clear();
  HeldCopy copy;
  std::promise<void> repeated;
  ::testing::internal::CaptureStdout();
  auto completing = std::async(std::launch::async, [&] { return stream_complete("up-1").body; });
  copy.wait_until_copying();
  // Only so that a repeat that waits for the copy fails this test instead of
  // hanging it: the copy is let go after a minute.
  auto hang_guard = std::async(std::launch::async, [&, done = repeated.get_future()] {
    if (done.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) copy.let_go();
  });
  // More repeats than the server has request threads, each on this thread:
  // one that waited for the copy would return only once the copy is let go.
  std::vector<std::string> repeats;
  for (int n = 0; n < 6; ++n) repeats.push_back(stream_complete("up-1").body);
  const bool copy_held = !fs::exists(receive_ / "clip.mov");
  repeated.set_value();
  hang_guard.get();
  copy.let_go();
  const std::string answer = completing.get();
  platform::force_cross_device_moves_for_testing(false);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(copy_held);
  for (const auto& r : repeats) EXPECT_EQ(r, kStillMovingReply);
  EXPECT_TRUE(nlohmann::json::parse(answer)["success"]) << answer;
  EXPECT_EQ(read(receive_ / "clip.mov"), "abc");
  EXPECT_EQ(history_bodies("PATCH"), (std::vector<std::string>{R"({"status":"successful"})"}))
      << "a repeat changes nothing of the row";
  EXPECT_EQ(complete("up-1").dump(), answer) << "asked again after it: its answer";
}

// The bytes a process has handed to the system to write, so far.
std::uint64_t bytes_written_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// To another drive with names taken: the file is copied once, not once a name.
TEST_F(Uploads, AMoveToAnotherDriveCopiesOnceWhateverTheNamesTaken) {
  write(receive_ / "clip.mov", "taken");
  for (int n = 1; n <= 5; ++n) write(receive_ / ("clip (" + std::to_string(n) + ").mov"), "taken");
  const std::string content(std::size_t{4} << 20, 'v');
  init(req("up-1", "clip.mov", content.size()));
  arrived("up-1", content);
  platform::force_cross_device_moves_for_testing(true);
  const std::uint64_t before = bytes_written_so_far();
  const auto reply = complete("up-1");
  const std::uint64_t written = bytes_written_so_far() - before;
  platform::force_cross_device_moves_for_testing(false);
  EXPECT_EQ(reply["destination"], (receive_ / "clip (6).mov").string()) << reply.dump();
  EXPECT_EQ(read(receive_ / "clip (6).mov"), content);
  EXPECT_LE(written, content.size() * 11 / 10);
  EXPECT_EQ(entries(receive_), 7u) << "no hidden copy left";
}

// Quitting while a file is being put in place (copied to another drive):
// quitting waits for it, and then sends its row; a complete that outlasts
// its bound is left running, with a line, and quitting goes on.
TEST_F(Uploads, QuittingWaitsForACompleteInFlightAndThenSendsItsRow) {
  sign_in();
  platform::force_cross_device_moves_for_testing(true);
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "within its bound" : "past its bound");
    const std::string id = in_time ? "up-1" : "up-2";
    const std::string name = id + ".mov";
    init(req(id, name, 3));
    arrived(id, "abc");
    history_requests_.clear();
    HeldCopy copy;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto completing = std::async(std::launch::async, [&] { return stream_complete(id).body; });
    copy.wait_until_copying();
    if (in_time) {
      std::latch quit_started(1);
      auto quitting = std::async(std::launch::async, [&] {
        quit_started.count_down();
        finish_at_quit();
      });
      quit_started.wait();
      copy.let_go();
      quitting.get();
    } else {
      finish_at_quit({.completes = std::chrono::milliseconds(0), .history_rows = std::chrono::milliseconds(0)});
    }
    // As quitting went on:
    const bool landed = fs::exists(receive_ / name);
    std::vector<std::string> patched;  // sent by quitting
    for (const auto& r : history_requests_)
      if (r.method == "PATCH") patched.push_back(r.body);
    if (!in_time) copy.let_go();
    const std::string reply = completing.get();
    const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(landed, in_time);
    EXPECT_EQ(patched, in_time ? std::vector<std::string>{R"({"status":"successful"})"} : std::vector<std::string>{});
    EXPECT_EQ(printed.find("⚠️ A received file was still being put in place when quitting; the phone can send it "
                           "again") != std::string::npos,
              !in_time)
        << printed;
    EXPECT_TRUE(nlohmann::json::parse(reply)["success"]) << "the complete left running still ends";
  }
  platform::force_cross_device_moves_for_testing(false);
}

TEST_F(Uploads, AnEmptyUploadCompletes) {
  init(req("up-1", "empty.txt", 0));
  EXPECT_TRUE(complete("up-1")["success"]);
  EXPECT_EQ(fs::file_size(receive_ / "empty.txt"), 0u);
}

TEST_F(Uploads, AbortForgetsTheUploadAndItsFile) {
  sign_in();
  init(req("up-1", "a.bin", 10));
  const fs::path temp = transfer_tables::find_incoming("up-1")->temp_path;
  EXPECT_EQ(stream_abort("up-1").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(transfer_tables::find_incoming("up-1"));
  EXPECT_EQ(history_bodies("PATCH"), (std::vector<std::string>{R"({"status":"failed"})"}));
  EXPECT_EQ(stream_abort("up-1").body, R"({"success":true})");
  EXPECT_EQ(complete("up-1")["error"], "unknown transfer");
}

}  // namespace
}  // namespace hl::transfer
