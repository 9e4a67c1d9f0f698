/*
 * Drives the transfer worker through simulated hours on a clock the fixture owns and checks what
 * leaves it: history row changes, page events, console lines, queue saves and removed files. Each
 * test fills the process-wide transfer tables, starts a worker and steps it 15 s at a time. Row
 * changes travel through the history module to a loopback backend, whose handler notes them;
 * events reach a recording window. The tables, session, window and backend outlive a test, so
 * set-up and tear-down reset them. A flush must come between a cycle and a look at the recorded
 * rows.
 */
#include "transfer/transfer_worker/worker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/json.hpp"
#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/shell.hpp"
#include "state/receive_dir.hpp"
#include "testing/settings_backend.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"

namespace hl::transfer_worker {
namespace {
namespace fs = std::filesystem;

// The origin of the simulated clock. The offsets given to run_until and the file ages in the
// temporary folder count from here, while files in the receive folder are aged against the real
// clock.
constexpr std::int64_t kStart = 1'740'816'000;  // 2025-03-01T08:00:00Z

// The backend, a loopback server whose address the settings hold.
test_support::HttpPeer* g_backend = nullptr;
// Registered while static objects are initialized, so it is in place before GoogleTest runs the
// tests; GoogleTest then owns the environment and deletes it. The tests use g_backend without
// setting it, so they depend on the environment having filled it through the address passed here.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::SettingsBackendEnvironment(&g_backend));

// The page's window: what the worker tells it, one "event payload" a line.
class RecordingWindow : public platform::AppHandle {
 public:
  // Holds a reference to the fixture's list, not a copy, so the window must be taken out of
  // APP_HANDLE before the fixture is destroyed; TearDown does that.
  explicit RecordingWindow(std::vector<std::string>& events) : events_(events) {}
  void emit(std::string_view event, std::string_view payload) override {
    events_.push_back(std::string(event) + " " + std::string(payload));
  }

 private:
  std::vector<std::string>& events_;
};

constexpr const char* kHistoryPath = "/rest/v1/transfer_history";

// The worker gets a copy of deps_, but the functions in it capture the fixture. Changing now_,
// save_error_ or sweep_reply_ therefore acts on a running worker, whereas replacing a function in
// deps_ counts only for workers built afterwards.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables belong to the process, so entries of an earlier test would otherwise age here and
    // send rows and events of their own.
    transfer_tables::clear_outgoing_for_testing();
    transfer_tables::clear_incoming_for_testing();
    dir_ = fs::path(std::getenv("HOME")) / "worker" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    deps_.now_seconds = [this] { return now_; };
    // No heartbeat means the phone counts as absent, and then all unpaused queue entries age, not
    // just the head.
    LAST_PHONE_HEARTBEAT.set(std::nullopt);
    APP_HANDLE.set(std::make_shared<RecordingWindow>(events_));
    deps_.save_queue = [this]() -> std::expected<void, std::string> {
      ++saves_;
      if (save_error_) return std::unexpected(*save_error_);
      return {};
    };
    deps_.temp_dir = [this] { return dir_; };
    // The receive folder lies inside the temporary folder. The sweep of temporary files looks at
    // regular files of the top level only, so it passes over this folder.
    receive_ = dir_ / "receive";
    fs::create_directories(receive_);
    set_custom_receive_dir(receive_);
    // Signed in: the rows' changes go to the backend, which keeps each
    // "id=status" in the order it got them and matches every row.
    sign_in("tok");
    // Without a name for this PC the sweep returns before it asks the backend; the name also
    // appears twice in the query that a later test compares.
    set_this_pc_uuid("pc-1");
    sweep_reply_ = {.status = 200, .body = "[]"};
    g_backend->handle(kHistoryPath, [this](const test_support::PeerRequest& r) -> test_support::PeerReply {
      // The handler serves both uses of the path: a PATCH is a change of rows, and anything else
      // is taken for the sweep's query and gets the prepared answer.
      if (r.method != "PATCH") return sweep_reply_;
      // The parsing below relies on the id filter being the whole query string: either "id=eq.x"
      // for one row or "id=in.(a,b)" for several.
      const std::string filter = r.path.substr(r.path.find('?') + 1);
      std::vector<std::string> ids;
      if (filter.starts_with("id=eq.")) {
        ids.push_back(filter.substr(6));
      } else {
        // Drops the 7 characters "id=in.(" and the closing bracket: "id=in.(a,b)" has 11
        // characters, so 3 are kept from position 7, "a,b".
        const std::string list = filter.substr(7, filter.size() - 8);  // id=in.(a,b)
        for (std::size_t at = 0; at <= list.size();) {
          // With no comma left, find gives npos and min turns it into the list's length, so the
          // last id is taken too. For "a,b" the ids start at 0 and 2, then at becomes 4, past the
          // length of 3, and the loop ends.
          const std::size_t comma = std::min(list.find(',', at), list.size());
          ids.push_back(list.substr(at, comma - at));
          at = comma + 1;
        }
      }
      std::string rows;
      for (const auto& id : ids) {
        statuses_.push_back(id + "=" + nlohmann::json::parse(r.body).value("status", "?"));
        // The reply names each row as changed, for example [{"id":"a"},{"id":"b"}], so the history
        // module sees its rows as found.
        rows += (rows.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"("})";
      }
      return {.status = 200, .body = "[" + rows + "]"};
    });
    // The backend is shared by the tests and keeps its list of requests, so the count at this
    // point marks where this test's own begin.
    requests_before_ = g_backend->requests().size();
    deps_.return_free_memory = [this] { ++trims_; };
  }
  void TearDown() override {
    // The flush comes first: changes still on their way need the session and the handler, and the
    // handler writes into this fixture. Only then are the handler, the window and the session
    // taken away.
    transfer_history::flush_history(std::chrono::minutes(1));
    g_backend->handle(kHistoryPath, {});
    APP_HANDLE.set(nullptr);
    AUTH_SESSION.set(std::nullopt);
    LAST_PHONE_HEARTBEAT.set(std::nullopt);
    set_custom_receive_dir(std::nullopt);
    transfer_tables::clear_outgoing_for_testing();
    transfer_tables::clear_incoming_for_testing();
  }

  // The lowest seq among unpaused entries makes the head of the queue. Without a history id the
  // worker still ages and gives up the entry but sends no row change.
  void queue(const std::string& id, std::uint64_t seq, std::optional<std::string> history = std::nullopt) {
    PendingDownload d;
    d.transfer_id = id;
    d.seq = seq;
    d.history_id = std::move(history);
    transfer_tables::enqueue(d);
  }

  // Writes a real file and registers it as the upload's temporary file, with no range received
  // yet. The returned path lets a test see whether the worker removed it.
  fs::path upload(const std::string& id, std::optional<std::string> history) {
    fs::path p = dir_ / (id + "__file.bin");
    std::ofstream(p) << "partial";
    transfer_tables::put_incoming(id, IncomingStream{p, {}, 100, "file.bin", std::move(history)});
    return p;
  }

  // One cycle, its rows' changes at the backend before the next.
  static void cycle(TransferWorker& w) {
    w.cycle();
    transfer_history::flush_history(std::chrono::minutes(1));
  }

  // Cycles 15 s apart until `until` (seconds after start).
  void run_until(TransferWorker& w, std::int64_t until) {
    // The clock moves before the cycle, so the first cycle falls at 15 s, not 0. Calls go on from
    // where the last one stopped: run_until 60 and then 90 gives cycles at 15, 30, 45, 60 and then
    // 75, 90. A time already reached runs nothing.
    while (now_ + 15 <= kStart + until) {
      now_ += 15;
      cycle(w);
    }
  }

  void sign_in(const std::string& token) { AUTH_SESSION.set(AuthSession{token, "user-1"}); }

  // What the backend was asked during this test.
  std::vector<test_support::PeerRequest> requests() const {
    auto all = g_backend->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
  }
  // The sweep's queries among them.
  std::vector<test_support::PeerRequest> sweeps() const {
    std::vector<test_support::PeerRequest> out;
    for (auto& r : requests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }

  // Start reads the clock at once, so the first sweep is due 120 s after the current now_. Replace
  // functions in deps_ before calling this, since the worker takes its copy here.
  TransferWorker started() {
    TransferWorker w(deps_);
    w.start();
    return w;
  }

  fs::path dir_;
  fs::path receive_;
  WorkerDeps deps_;
  std::int64_t now_ = kStart;
  // While set, each save fails with this text; while empty, saves succeed.
  std::optional<std::string> save_error_;
  test_support::PeerReply sweep_reply_;  // the backend's answer to the sweep's query
  std::vector<std::string> statuses_;    // written on the backend's thread, read after a flush
  std::vector<std::string> events_;
  std::size_t requests_before_ = 0;
  int saves_ = 0;
  int trims_ = 0;
};

// Idle time counts from the first cycle that sees the entry, at 15 s, and both limits must be
// exceeded. At 75 s it is idle for 60 s and nothing happens; at 90 s it is 75 s and the row is
// paused. At 435 s it is idle for exactly 420 s and stays; at 450 s it is given up.
TEST_F(Worker, AnUnfetchedFileStallsThenIsGivenUp) {
  queue("t1", 1, "a-1");
  auto w = started();
  testing::internal::CaptureStdout();
  run_until(w, 60);  // first seen at 15 s: not yet more than 60 s idle
  EXPECT_TRUE(statuses_.empty());
  run_until(w, 90);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"a-1=paused"}));
  run_until(w, 435);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(transfer_tables::queued_file("t1")) << "420 s idle is not yet more than 420";
  run_until(w, 450);
  EXPECT_FALSE(transfer_tables::queued_file("t1"));
  EXPECT_TRUE(transfer_tables::is_cancelled("t1"));
  EXPECT_EQ(events_, (std::vector<std::string>{R"(hl:transfer-failed {"history_id":"a-1","transfer_id":"t1"})"}));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"a-1=paused"})) << "the row is left for the sweep";
  run_until(w, 600);
  EXPECT_EQ(events_.size(), 1u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "✅ history a-1 → paused\n⏱️ transfer t1 abandoned too long - failed + removed from queue\n");
  // 600 s at one cycle per 15 s makes 40 saves; giving up the entry does not stop them.
  EXPECT_EQ(saves_, 40) << "the queue is written every cycle";
}

TEST_F(Worker, WhileThePhoneIsPresentOnlyTheHeadAges) {
  queue("a", 1, "a");
  queue("b", 2, "b");
  queue("c", 3, "c");
  auto w = started();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 30; ++i) {
    // Set before the clock moves, so the cycle sees a beat 15 s old, under the 45 s within which
    // the phone counts as present.
    LAST_PHONE_HEARTBEAT.set(now_);  // the phone beats every cycle
    now_ += 15;
    cycle(w);
  }
  testing::internal::GetCapturedStdout();
  // Cycle 30 falls at 450 s, where a has been idle for 435 s and is given up. Until then b and c
  // had their idle time reset in each cycle, so neither was paused.
  EXPECT_EQ(statuses_, (std::vector<std::string>{"a=paused"}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].find("\"transfer_id\":\"a\""), std::string::npos);
  // b is the head now: it starts ageing from its last exemption.
  for (int i = 0; i < 5; ++i) {
    LAST_PHONE_HEARTBEAT.set(now_);
    now_ += 15;
    cycle(w);
  }
  EXPECT_EQ(statuses_.back(), "b=paused");
  EXPECT_TRUE(transfer_tables::queued_file("c"));
}

TEST_F(Worker, APausedFileNeverAges) {
  queue("p", 1, "d");
  transfer_tables::pause_outgoing("p");
  auto w = started();
  // Five hours is far beyond the 420 s limit; the entry stays because each cycle sets the start of
  // its idle time to now while it is paused.
  run_until(w, 5 * 3600);
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(transfer_tables::queued_file("p"));
}

TEST_F(Worker, AStalledFileThatMovesRunsAgainAndCanStallAgain) {
  queue("t", 1, "e");
  auto w = started();
  run_until(w, 90);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"e=paused"}));
  // The count differs from the one last seen, so the cycle at 105 s restarts the idle time and, as
  // the entry was marked stalled, sends "running". Clearing that mark is what lets the row be
  // paused again at 180 s, after 75 s without movement.
  transfer_tables::add_served("t", transfer_tables::ByteOffset{0}, transfer_tables::ByteLength{1000});
  run_until(w, 105);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"e=paused", "e=running"}));
  run_until(w, 180);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"e=paused", "e=running", "e=paused"}));
  EXPECT_TRUE(transfer_tables::queued_file("t"));
}

TEST_F(Worker, AnUploadThatStopsIsPausedThenGivenUpAndItsFileRemoved) {
  const fs::path temp = upload("u1", "f");
  auto w = started();
  // Recorded before the first cycle, so 10 bytes is the count at first sight and not a movement;
  // the idle time starts at 15 s.
  transfer_tables::record_received_range("u1", 0, 10);
  run_until(w, 90);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"f=paused"}));
  run_until(w, 15 + 10'800);
  EXPECT_TRUE(transfer_tables::find_incoming("u1")) << "10,800 s idle is not yet more";
  EXPECT_TRUE(fs::exists(temp));
  // At 10,830 s the idle time is 10,815 s, past the limit of 10,800. Unlike an outgoing file, a
  // given-up upload also has its row set to "failed" by the worker itself.
  run_until(w, 30 + 10'800);
  EXPECT_FALSE(transfer_tables::find_incoming("u1"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(statuses_.back(), "f=failed");
  EXPECT_EQ(events_, (std::vector<std::string>{R"(hl:transfer-failed {"history_id":"f","transfer_id":"u1"})"}));
}

TEST_F(Worker, AnUploadThatKeepsMovingIsNeverGivenUp) {
  upload("u2", std::nullopt);
  auto w = started();
  // First sight of a transfer does not count as movement, so this cycle gives memory back; the
  // counter is reset so that only the cycles below are counted.
  cycle(w);  // seen once
  trims_ = 0;
  // Each range adds one new byte, so the count changes in every cycle. The 1000 cycles span 15,000
  // s, more than the 10,800 s after which an idle upload would be given up.
  for (std::uint64_t i = 0; i < 1000; ++i) {
    transfer_tables::record_received_range("u2", i, i + 1);
    now_ += 15;
    cycle(w);
  }
  EXPECT_TRUE(transfer_tables::find_incoming("u2"));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(trims_, 0) << "the heap is left alone while a transfer moves";
  now_ += 15;
  cycle(w);
  EXPECT_EQ(trims_, 1) << "the first cycle in which nothing moved gives the free memory back";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The reverse of the conversion the worker uses to read a file's age, so a time in whole seconds
// comes back the same.
void age(const fs::path& p, std::int64_t unix_seconds) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

// The sweep at 120 s keeps files written at or after 120 - 10,800, that is 10,680 s before kStart,
// when age decides. A file 4 hours old (14,400 s) goes and one an hour old stays. Names carrying a
// process id are judged by that process instead, which is why two files a minute old go as well.
TEST_F(Worker, TheSweepRemovesLeftoverFilesThatNoLiveUploadOwns) {
  const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  auto make = [&](const std::string& name, std::int64_t written) {
    std::ofstream(dir_ / name) << "x";
    age(dir_ / name, written);
  };
  make(uuid + "__old.jpg", kStart - 4 * 3600);
  make(uuid + "x__recent.jpg", kStart - 3600);
  make("up-1__odd name.bin", kStart - 5 * 3600);  // not the usual name: removed all the same
  make(".hl-partial-1234", kStart - 5 * 3600);
  // The scheme's names: of a run that is gone, at once; of this run, once no
  // upload owns it, whatever its age.
  const std::string of_gone_run = "." + uuid + "__a.jpg.tmp-4999999-0123456789abcdef";
  const std::string of_this_run = "." + uuid + "__b.jpg.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef";
  make(of_gone_run, kStart - 60);
  make(of_this_run, kStart - 60);
  fs::create_directory(dir_ / "folder");
  age(dir_ / "folder", kStart - 5 * 3600);
  const fs::path live = upload("live", std::nullopt);
  // Old enough to be removed, so only its place among the live uploads keeps it.
  age(live, kStart - 5 * 3600);
  // Signed out, the sweep still clears files, as that step comes before the check of the account,
  // but it sends no query.
  AUTH_SESSION.set(std::nullopt);
  const std::vector<std::string> gone = {of_this_run, uuid + "__old.jpg", "up-1__odd name.bin", of_gone_run,
                                         ".hl-partial-1234"};
  auto w = started();
  run_until(w, 105);
  for (const auto& name : gone) EXPECT_TRUE(fs::exists(dir_ / name)) << name << ": the first sweep comes 120 s after start";
  run_until(w, 120);
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / (uuid + "x__recent.jpg")));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dir_ / "folder"));
  EXPECT_TRUE(requests().empty()) << "nobody signed in: no backend step";
}

// A process killed while it copied a received file to another drive leaves
// its hidden copy in the receive folder; the next start removes it, and
// keeps what a live process is still copying and every file of the user.
TEST_F(Worker, TheStartRemovesWhatAKilledRunLeftBehind) {
  const std::int64_t killed = (std::int64_t{1} << 22) + 1;  // above every process id the kernel gives
  const std::string of_killed = ".hl-partial-" + std::to_string(killed) + "-00ff00ff00ff00ff";
  const std::string of_live = ".hl-partial-" + std::to_string(::getpid()) + "-00ff00ff00ff00ff";
  const std::string copy_of_killed = ".photo.jpg.tmp-" + std::to_string(killed) + "-0";  // as copies are named now
  for (const auto& name : {of_killed, copy_of_killed, of_live, std::string("photo.jpg"),
                           std::string(".hl-partial-notes.txt")})
    std::ofstream(receive_ / name) << "x";
  std::ofstream(receive_ / ".hl-partial-0123456789abcdef") << "of an earlier version";
  // The receive folder's leftovers are judged without the worker's clock, so these ages are set
  // from the real time; the files in dir_ below are aged from kStart, which the worker's clock
  // returns.
  age(receive_ / ".hl-partial-0123456789abcdef", unix_now() - 25 * 3600);
  std::ofstream(receive_ / ".hl-partial-fedcba9876543210") << "of an earlier version, an hour old";
  age(receive_ / ".hl-partial-fedcba9876543210", unix_now() - 3600);
  const std::string upload_file = "3f2504e0-4f89-41d3-9a0c-0305e82c3301__big.mov";
  std::ofstream(dir_ / upload_file) << "cut short";
  age(dir_ / upload_file, kStart - 4 * 3600);
  std::ofstream(dir_ / "recent__a.jpg") << "x";
  age(dir_ / "recent__a.jpg", kStart - 3600);

  // A move into a folder of the receive folder stages its copy there; the
  // user's own files of names alike stay, at the top and in folders.
  const fs::path album = receive_ / "Album" / "2024";
  fs::create_directories(album);
  const std::string random_copy = ".photo.jpg.tmp-" + std::to_string(killed) + "-0123456789abcdef";
  // These share the ".tmp-number-number" ending of a staged copy but lack the leading dot that the
  // staged copies here have.
  const std::string users[] = {"notes.tmp-4999999-2", "budget.tmp-4999999-11"};
  for (const fs::path& folder : {receive_, album}) {
    for (const auto& name : users) std::ofstream(folder / name) << "the user's";
    std::ofstream(folder / random_copy) << "x";
  }

  // Not started: clearing leftovers needs neither a sweep time nor a cycle, and the task also
  // calls it before start.
  TransferWorker w(deps_);
  w.sweep_leftovers();
  for (const fs::path& folder : {receive_, album}) {
    for (const auto& name : users) EXPECT_TRUE(fs::exists(folder / name)) << folder / name;
    EXPECT_FALSE(fs::exists(folder / random_copy)) << folder;
  }
  EXPECT_FALSE(fs::exists(receive_ / of_killed));
  EXPECT_FALSE(fs::exists(receive_ / copy_of_killed));
  EXPECT_FALSE(fs::exists(receive_ / ".hl-partial-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(dir_ / upload_file));
  for (const auto& kept : {of_live, std::string("photo.jpg"), std::string(".hl-partial-notes.txt"),
                           std::string(".hl-partial-fedcba9876543210")})
    EXPECT_TRUE(fs::exists(receive_ / kept)) << kept;
  EXPECT_TRUE(fs::exists(dir_ / "recent__a.jpg")) << "an upload may wait three hours";
}

TEST_F(Worker, TheSweepKeepsAFileAnnouncedAgainWhileItLooks) {
  const fs::path old = dir_ / "again__photo.jpg";
  std::ofstream(old) << "x";
  age(old, kStart - 5 * 3600);
  // The announcement registers the upload after the sweep took its list of
  // live files, before it reaches the file.
  deps_.temp_dir = [this, old] {
    // The worker asks for the folder just after listing the live files, so "again" is missing from
    // that list. The file is also over 3 hours old, which leaves the last check, made against the
    // table at the moment of removal, to keep it.
    transfer_tables::put_incoming("again", IncomingStream{old, {}, 1, "photo.jpg", std::nullopt});
    return dir_;
  };
  auto w = started();
  run_until(w, 120);
  EXPECT_TRUE(fs::exists(old));
}

// Rows named 00-01 (stale), 00-02 (of the queued file) and 00-03 (of the upload).
TEST_F(Worker, TheSweepFailsStaleRowsThatNoTransferHolds) {
  queue("q", 1, "00-02");
  upload("u", "00-03");
  // Besides the three rows, the answer holds an id that is a number and an object without an id;
  // the sweep must skip both and go on to the rows after them.
  sweep_reply_ = {.status = 200, .body = R"([{"id":"00-01"},{"id":"00-02"},{"id":42},{"x":1},{"id":"00-03"}])"};
  auto w = started();
  run_until(w, 120);
  ASSERT_EQ(sweeps().size(), 1u);
  EXPECT_EQ(g_backend->url(sweeps()[0].path),
            g_backend->url("/rest/v1/transfer_history?select=id&type=eq.file_transfer&status=in.(paused,running)"
            "&timestamp=lt.2025-03-01T05:02:00Z&or=(sender_device.eq.pc-1,receiver_device.eq.pc-1)&limit=200"));
  // The idle queued file and upload were both paused at 90 s, so statuses_ holds those changes too
  // and only the failures are picked out.
  std::vector<std::string> failed;
  for (const auto& st : statuses_)
    if (st.ends_with("=failed")) failed.push_back(st);
  EXPECT_EQ(failed, (std::vector<std::string>{"00-01=failed"})) << "rows of live transfers are left alone";
  testing::internal::CaptureStdout();
  // The sweep at 120 s sets the next for 3,720 s. The cycle at 3,705 s is the last one before it.
  run_until(w, 120 + 3585);
  EXPECT_EQ(sweeps().size(), 1u) << "hourly";
  run_until(w, 120 + 3600);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sweeps().size(), 2u);
}

TEST_F(Worker, ABackendThatFailsEndsTheSweepQuietly) {
  // The three answers stop the sweep at different checks: no reply at all, a status that is not a
  // success, and valid JSON that is not an array.
  for (auto reply : {test_support::PeerReply{.hang_up = true}, test_support::PeerReply{.status = 401, .body = "[]"},
                     test_support::PeerReply{.status = 200, .body = "{}"}}) {
    sweep_reply_ = reply;
    statuses_.clear();
    // Back to the origin for each answer, so the new worker's sweep again falls at 120 s, which
    // run_until would otherwise count as already reached.
    now_ = kStart;
    auto w = started();
    run_until(w, 120);
    EXPECT_TRUE(statuses_.empty());
  }
}

TEST_F(Worker, AFailedSaveIsSaidOncePerReason) {
  save_error_ = "No space left on device (os error 28)";
  auto w = started();
  testing::internal::CaptureStderr();
  // Four cycles fail for the same reason and give one warning. The successful save at 75 s clears
  // the remembered reason, so the same text at 90 s is said again: two lines in all.
  run_until(w, 60);
  save_error_.reset();
  run_until(w, 75);
  save_error_ = "No space left on device (os error 28)";
  run_until(w, 90);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "⚠️ The outgoing queue could not be saved: No space left on device (os error 28)\n"
            "⚠️ The outgoing queue could not be saved: No space left on device (os error 28)\n");
}

// One hour after kStart, so 08:00 becomes 09:00; the ending is "Z" because a "+" would be read as
// a space in the query.
TEST(SweepCutoff, WholeSecondsInUtc) { EXPECT_EQ(sweep_cutoff(1'740'819'600), "2025-03-01T09:00:00Z"); }

}  // namespace
}  // namespace hl::transfer_worker
