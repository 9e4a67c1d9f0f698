/*
 * Runs the transfer_history outbox against an HTTP peer whose answers each test chooses, and
 * checks the requests that reach it, the outcomes handed back and the lines printed. A test makes
 * rows and changes on its own thread; the history thread sends them, and the peer's handler
 * records each request and answers it from the fixture's members. Those members have no lock, so a
 * test sets them while nothing is being sent and reads them after a flush or a finished
 * create_history_rows. The outbox and its settings belong to the whole process, so each test
 * drains the one and puts back the other before it ends.
 */
#include "transfer/transfer_history/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "lib/globals.hpp"
#include "testing/settings_backend.hpp"

namespace hl::transfer_history {
namespace {

// 2025-03-01T08:15:30.1234567 UTC in nanoseconds. The part below a second shows that the timestamp
// keeps its fraction.
constexpr std::int64_t kStamp = 1'740'816'930'123'456'700;
// The bound of waits that are expected to succeed. They end as soon as their condition holds, so
// the minute is used up only when something hangs.
constexpr std::chrono::minutes kLong{1};

using Reply = test_support::PeerReply;
const Reply kHangUp{.hang_up = true};  // a backend that is down
const Reply kSilent{.silent = true};   // one that takes the request and never answers
// A time limit short enough that a silent backend costs a test 50 ms for each try.
constexpr std::chrono::milliseconds kShort{50};

// Nothing here assigns it: the environment is given its address. Use it from test bodies and the
// fixture, not from the initialiser of another static.
test_support::HttpPeer* backend = nullptr;
// The pointer is kept so that the registration runs as a static initialiser, before the tests
// start. GoogleTest owns the environment and deletes it.
const auto* const kBackendEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::SettingsBackendEnvironment(&backend));

constexpr const char* kTable = "/rest/v1/transfer_history";

// A request as the backend saw it, its URL whole.
struct Sent {
  std::string method;
  std::string url;
  // header_of depends on the lower case: it lowers the name it looks for, not these.
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

// The error of a request that ran out of its time limit.
std::string timed_out(const std::string& path_and_query) {
  // The text names the whole URL, query included, so a patch's expected error needs its filter as
  // well as the table's path.
  return "The request to " + backend->url(path_and_query) + " timed out.";
}

// A backend that gives inserted rows the ids e0-1, e0-2, ... and matches a
// patch to the rows of its filter that it knows. `replies_` answer first, one
// request each; `refuse_` refuses any insert that holds a row of that name,
// `refuse_every_insert_` every insert; `before_` sees each request first (and
// may hold it).
class History : public ::testing::Test {
 protected:
  // The handler captures `this` and runs on the backend's thread, so it must be gone before the
  // fixture is; TearDown takes it out.
  void SetUp() override {
    backend->handle(kTable, [this](const test_support::PeerRequest& p) -> Reply {
      Sent r{p.method, backend->url(p.path), p.headers, p.body};
      // Runs ahead of the push_back, so a request held here is not in requests_ until it is let
      // go.
      if (before_) before_(r);
      requests_.push_back(r);
      // A prepared reply goes out whatever the request holds: refuse_ and gone_ are not looked at,
      // and inserted_ does not move on even when the reply is a 201.
      if (!replies_.empty()) {
        Reply next = replies_.front();
        replies_.pop_front();
        return next;
      }
      // The filter of a patch. An insert's URL has no "?", so npos + 1 wraps to 0 and this is the
      // whole URL, which the POST branch does not use.
      const std::string filter = r.url.substr(r.url.find('?') + 1);
      nlohmann::json rows = nlohmann::json::array();
      if (r.method == "POST") {
        if (refuse_every_insert_) return *refuse_every_insert_;
        const auto body = nlohmann::json::parse(r.body);
        // One bad row refuses the whole insert and stores none of its rows. The status has to be
        // one that may be the fault of a single row, as 400 is, or the sender would not split the
        // batch.
        for (const auto& row : body)
          if (row["filename"] == refuse_) return Reply{.status = 400, .body = R"({"code":"23514"})"};
        // Ids follow the order of the body, since the sender matches them to rows by place. "e0-"
        // and digits passes is_valid_record_id; an id with other letters would have its patches
        // skipped.
        for (std::size_t i = 0; i < body.size(); ++i) rows.push_back({{"id", "e0-" + std::to_string(++inserted_)}});
        return Reply{.status = 201, .body = rows.dump()};
      }
      std::vector<std::string> ids;
      if (filter.starts_with("id=eq.")) {
        ids.push_back(filter.substr(6));
      } else {
        // "id=in.(" is 7 characters and the closing bracket one more: of "id=in.(a,b)", 11
        // characters long, this takes 3 from position 7, "a,b".
        const std::string list = filter.substr(7, filter.size() - 8);
        // With no comma left, min() turns npos into the list's end, so the last id is taken too
        // and `at` steps past the end. For "a,b": "a" at 0, "b" at 2, then at is 4 and the loop
        // stops.
        for (std::size_t at = 0; at <= list.size();) {
          const std::size_t comma = std::min(list.find(',', at), list.size());
          ids.push_back(list.substr(at, comma - at));
          at = comma + 1;
        }
      }
      // A gone id is left out of the reply, which is still a 200; the sender takes the absence as
      // "matched no row".
      for (const auto& id : ids)
        if (!gone_.contains(id)) rows.push_back({{"id", id}});
      return Reply{.status = 200, .body = rows.dump()};
    });
    // Nobody is signed in unless a test says so, so a patch with an empty token finds no account
    // to go as.
    AUTH_SESSION.set(std::nullopt);
    HistoryDeps d;
    // A pinned clock makes whole bodies comparable. The gather time stays at its default of 50 ms,
    // and tests that expect one request for several calls count on making those calls within it.
    d.now_nanos = [] { return kStamp; };
    set_history_deps(d);
  }
  void TearDown() override {
    // Must come first: a send or a second try still waiting would otherwise run with the default
    // settings, or reach the next test's handler and use up its replies.
    EXPECT_TRUE(flush_history(kLong));
    set_history_deps(default_history_deps());
    backend->handle(kTable, {});
    AUTH_SESSION.set(std::nullopt);
  }

  // The two time limits.
  static void set_limits(std::chrono::milliseconds upload_insert, std::chrono::milliseconds limit) {
    // Starts from the settings in force, so the pinned clock and the gather time stay as SetUp
    // left them.
    HistoryDeps d = history_deps();
    d.upload_insert_limit = upload_insert;
    d.limit = limit;
    set_history_deps(d);
  }

  static HistoryFields fields(const std::string& name) { return HistoryFields{"u", name, std::nullopt, "phone", "pc", 4}; }

  // What was sent, as "METHOD /path?query body".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + r.url.substr(r.url.find("/rest")) + " " + r.body);
    return out;
  }

  // What the sends print, once the outbox is empty.
  std::string flushed() {
    // Capturing begins before the flush because the lines come from the history thread. What went
    // to stdout is returned ahead of what went to stderr, so the order is not that of printing: a
    // success on the second try stands before the refusal of the first.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(flush_history(kLong));
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }

  // The rows are only queued when this returns. They have their ids after a flush, numbered in the
  // order of `names`.
  std::vector<HistoryRowRef> created(const std::vector<std::string>& names, const std::string& token = "tok") {
    std::vector<HistoryRowRef> rows;
    for (const auto& name : names) {
      rows.push_back(make_history_row(fields(name), token));
      create_history(rows.back());
    }
    return rows;
  }

  // Written on the backend's thread, read after a flush.
  std::vector<Sent> requests_;
  // Taken in the order requests arrive, inserts and patches alike, so a test has to count second
  // tries in.
  std::deque<Reply> replies_;
  std::set<std::string> gone_;
  // The start value is a file name that no row in these tests has.
  std::string refuse_ = "<none>";
  std::optional<Reply> refuse_every_insert_;
  // Blocking in it holds back the backend's answer, and with it the history thread, which sends
  // one request at a time.
  std::function<void(const Sent&)> before_;
  // Counts on through a test, also when requests_ is cleared. Each test has a fixture of its own,
  // so the ids begin at e0-1 again.
  int inserted_ = 0;
};

std::string header_of(const Sent& r, const std::string& name) {
  std::string lower = name;
  // tolower is undefined for a negative char, hence the unsigned parameter.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [k, v] : r.headers)
    if (k == lower) return v;
  return "<none>";
}

// Compares the text, not the parsed object, so the order of the keys is checked too. A missing
// folder is a null, not a missing key, and a stamp on the full second has no fraction.
TEST_F(History, TheRowOfAnUploadAndOfAQueuedFile) {
  const HistoryFields upload{"user-1", "a.jpg", "Photos", "phone-1", "pc-1", 100};
  EXPECT_EQ(history_row_json(upload, kStamp).dump(),
            R"({"filename":"a.jpg","filesize_bytes":100,"folder_name":"Photos","is_read":false,)"
            R"("receiver_device":"pc-1","sender_device":"phone-1","status":"running",)"
            R"("timestamp":"2025-03-01T08:15:30.123456700+00:00","type":"file_transfer","user_id":"user-1"})");
  const HistoryFields single{"u", "b.txt", std::nullopt, "pc", "", 0};
  EXPECT_EQ(history_row_json(single, 1'740'816'930'000'000'000)["folder_name"], nullptr);
  EXPECT_EQ(history_row_json(single, 1'740'816'930'000'000'000)["timestamp"], "2025-03-01T08:15:30+00:00");
}

TEST_F(History, RowsCreatedTogetherGoInOneInsertEachTakingTheIdAtItsPlace) {
  // Sized before the callbacks exist, since each writes its own element from the history thread.
  // The sender runs the callbacks before it marks the send as finished, so all have run when the
  // flush returns.
  std::vector<std::string> ids(3);
  std::vector<HistoryRowRef> rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back(make_history_row(fields("f" + std::to_string(i)), "tok",
                                    [&ids, i](const std::string& id) { ids[i] = id; }, InsertLimit::upload));
  for (const auto& r : rows) create_history(r);
  flushed();
  ASSERT_EQ(requests_.size(), 1u);
  const auto& req = requests_[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, backend->url(kTable));
  EXPECT_EQ(header_of(req, "Authorization"), "Bearer tok");
  EXPECT_EQ(header_of(req, "apikey"), "pk");
  EXPECT_EQ(header_of(req, "Prefer"), "return=representation");
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
  EXPECT_EQ(req.body, nlohmann::json::array({history_row_json(fields("f0"), kStamp),
                                             history_row_json(fields("f1"), kStamp),
                                             history_row_json(fields("f2"), kStamp)})
                          .dump());
  EXPECT_EQ(ids, (std::vector<std::string>{"e0-1", "e0-2", "e0-3"}));
}

// Any 2xx makes the kind `inserted`, even when the reply holds no usable id: an empty array, a
// number for an id, an object instead of an array, text that is not JSON. With two tries, the
// outcome is that of the second, as in "still no".
TEST_F(History, InsertOutcomes) {
  struct Case {
    std::vector<Reply> replies;
    InsertResult::Kind kind;
    std::optional<std::string> id;
    std::string detail;
    std::size_t requests;
  };
  const Case cases[] = {
      {{Reply{.status = 201, .body = R"([{"id":"9f1c","status":"running"}])"}}, InsertResult::Kind::inserted, "9f1c", "", 1},
      {{Reply{.status = 201, .body = "[]"}}, InsertResult::Kind::inserted, std::nullopt, "", 1},
      {{Reply{.status = 201, .body = R"([{"id":42}])"}}, InsertResult::Kind::inserted, std::nullopt, "", 1},
      {{Reply{.status = 201, .body = R"({"id":"x"})"}}, InsertResult::Kind::inserted, std::nullopt, "", 1},
      {{Reply{.status = 201, .body = "not json"}}, InsertResult::Kind::inserted, std::nullopt, "", 1},
      {{Reply{.status = 200, .body = R"([{"id":"a"},{"id":"b"}])"}}, InsertResult::Kind::inserted, "a", "", 1},
      // Refused or failed once: tried once more.
      {{kHangUp, Reply{.status = 201, .body = R"([{"id":"b2"}])"}},
       InsertResult::Kind::inserted, "b2", "", 2},
      {{Reply{.status = 401, .body = "no"}, Reply{.status = 401, .body = "still no"}}, InsertResult::Kind::rejected,
       std::nullopt, "still no", 2},
      {{kHangUp, kSilent}, InsertResult::Kind::request_failed, std::nullopt, timed_out(kTable), 2},
  };
  // No flush is waiting here, so the cases with two requests sit out kHistoryRetryAfter, a second
  // each.
  for (const auto& c : cases) {
    requests_.clear();
    replies_.assign(c.replies.begin(), c.replies.end());
    const bool silent = std::ranges::any_of(c.replies, &Reply::silent);
    // The rows go with the usual limit, so `limit` is the one to shorten, and just for the silent
    // case: 50 ms could cut off a slow but real answer in the others.
    set_limits(kUploadInsertTimeout, silent ? kShort : kHistoryTimeout);
    const auto r = create_history_rows({make_history_row(fields("a"), "t")});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, c.kind) << c.detail;
    EXPECT_EQ(r[0].id, c.id) << c.detail;
    EXPECT_EQ(r[0].detail, c.detail);
    EXPECT_EQ(requests_.size(), c.requests) << c.detail;
  }
}

// One refused row loses only itself: the insert is split until it stands
// alone, and it is tried once more on its own.
TEST_F(History, ARefusedRowInABatchOf500LosesOnlyItself) {
  std::vector<HistoryRowRef> rows;
  for (std::size_t i = 0; i < kHistoryBatchRows; ++i)
    rows.push_back(make_history_row(fields(i == 321 ? "bad" : "f" + std::to_string(i)), "tok"));
  refuse_ = "bad";
  const auto r = create_history_rows(rows);
  ASSERT_EQ(r.size(), kHistoryBatchRows);
  std::size_t landed = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i == 321) continue;
    EXPECT_EQ(r[i].kind, InsertResult::Kind::inserted) << i;
    landed += r[i].id.has_value();
  }
  // Each of the other 499 rows has an id as well, so the halves wrote their ids back to the right
  // places.
  EXPECT_EQ(landed, kHistoryBatchRows - 1);
  EXPECT_EQ(r[321].kind, InsertResult::Kind::rejected);
  EXPECT_EQ(r[321].detail, R"({"code":"23514"})");
  std::size_t alone = 0;
  // Counts the inserts that hold nothing but the bad row: one at the end of the splitting, one for
  // the second try, which takes along no row that went in.
  for (const auto& req : requests_) alone += req.body == nlohmann::json::array({history_row_json(fields("bad"), kStamp)}).dump();
  EXPECT_EQ(alone, 2u) << "alone, then once more";
  // The refused ranges have 500, 250, 125, 63, 31, 15, 8, 4, 2 and 1 rows, which is 9 splits. Each
  // split sends two requests: 1 + 2 * 9 = 19, and the second try makes 20.
  EXPECT_LE(requests_.size(), 2 * 9 + 2u) << "halves, not one request per row";

  // A refusal of the whole request (the account) is not split.
  requests_.clear();
  // One reply for each try of the pair. Were a 401 split, the first try alone would send three
  // requests.
  replies_ = {Reply{.status = 401, .body = "expired"}, Reply{.status = 401, .body = "expired"}};
  const auto refused = create_history_rows({make_history_row(fields("x"), "tok"), make_history_row(fields("y"), "tok")});
  EXPECT_EQ(requests_.size(), 2u);
  for (const auto& one : refused) EXPECT_EQ(one.kind, InsertResult::Kind::rejected);
}

// What the backend answers for the whole table (the account may not write
// it, it is not there) is no row's fault: a full batch is sent once and tried
// once more, not split down to single rows.
TEST_F(History, ARefusalOfTheTableIsNotSplit) {
  const Reply cases[] = {
      {.status = 403,
       .body = R"({"code":"42501","message":"new row violates row-level security policy for table \"transfer_history\""})"},
      {.status = 404,
       .body = R"({"code":"PGRST205","message":"Could not find the table 'public.transfer_history' in the schema cache"})"},
  };
  for (const auto& refusal : cases) {
    requests_.clear();
    refuse_every_insert_ = refusal;
    std::vector<HistoryRowRef> rows;
    for (std::size_t i = 0; i < kHistoryBatchRows; ++i) rows.push_back(make_history_row(fields("f" + std::to_string(i)), "tok"));
    const auto r = create_history_rows(rows);
    ASSERT_EQ(r.size(), kHistoryBatchRows);
    for (const auto& one : r) {
      EXPECT_EQ(one.kind, InsertResult::Kind::rejected) << refusal.status;
      EXPECT_EQ(one.detail, refusal.body) << refusal.status;
    }
    EXPECT_EQ(requests_.size(), 2u) << refusal.status << ": once, then once more";
  }
}

// Rows share an insert while they are neighbours with the same token and limit, up to 500. Here
// 501 rows of "tok" and one of "other" make inserts of 500, 1 and 1, and the last row gets e0-502.
TEST_F(History, MoreRowsThanABatchHoldsGoInSeveralInsertsAndEachAccountInItsOwn) {
  std::vector<HistoryRowRef> rows;
  for (std::size_t i = 0; i < kHistoryBatchRows + 1; ++i) rows.push_back(make_history_row(fields("a"), "tok"));
  rows.push_back(make_history_row(fields("b"), "other"));
  const auto r = create_history_rows(rows);
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(requests_[0].body).size(), kHistoryBatchRows);
  EXPECT_EQ(nlohmann::json::parse(requests_[1].body).size(), 1u);
  EXPECT_EQ(header_of(requests_[2], "Authorization"), "Bearer other");
  EXPECT_EQ(r.back().id, "e0-" + std::to_string(kHistoryBatchRows + 2));
  // With no rows nothing is queued and the wait is over at once; it does not depend on a send
  // taking place.
  EXPECT_TRUE(create_history_rows({}).empty());
  EXPECT_EQ(requests_.size(), 3u) << "no rows, no request";
}

// The id goes into the patch's URL as it is, so spaces, braces and "=" or "&" must fail. The edges
// are 64 against 65 bytes, and "g", the first letter after the hex digits.
TEST_F(History, RecordIds) {
  const std::pair<std::string, bool> cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
      {"42", true},
      {"", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
      {"a b", false},
      {"{abc}", false},
      {"abcg", false},
      {"id=eq.1&x", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_record_id(id), ok) << id;
}

// A refused patch is tried once more, then set aside with a line; a patch
// that cannot be sent sends nothing.
TEST_F(History, PatchLines) {
  struct Case {
    std::string id;
    std::string token;
    std::optional<std::string> signed_in;
    std::vector<Reply> replies;
    std::string printed;
    std::size_t requests;
  };
  const Reply ok{.status = 200, .body = R"([{"id":"abc"}])"};
  const Case cases[] = {
      {"abc", "tok", std::nullopt, {ok}, "✅ history abc → paused\n", 1},
      {"ab c", "tok", std::nullopt, {}, "⚠️ history paused skipped: weird record id\n", 0},
      {"abc", "", std::nullopt, {}, "⚠️ history abc paused skipped: nobody signed in on this pc\n", 0},
      {"abc", "", "signed-in-token", {Reply{.status = 200, .body = R"([{}])"}}, "✅ history abc → paused\n", 1},
      {"abc", "tok", std::nullopt, {Reply{.status = 200, .body = "[]"}},
       "⚠️ history abc → paused matched no row (RLS or gone)\n", 1},
      {"abc", "tok", std::nullopt, {Reply{.status = 204, .body = ""}},
       "⚠️ history abc → paused matched no row (RLS or gone)\n", 1},
      {"abc", "tok", std::nullopt, {Reply{.status = 503, .body = ""}, ok},
       "✅ history abc → paused\n⚠️ history abc → paused rejected: 503\n", 2},
      {"abc", "tok", std::nullopt, {Reply{.status = 401, .body = ""}, Reply{.status = 401, .body = ""}},
       "⚠️ history abc → paused rejected: 401\n⚠️ history abc → paused rejected: 401\n"
       "⚠️ history abc → paused set aside: refused twice\n",
       2},
      {"abc", "tok", std::nullopt,
       {kSilent, kSilent},
       "⚠️ history abc → paused failed: " + timed_out(kTable + std::string("?id=eq.abc")) + "\n⚠️ history abc → paused failed: " +
           timed_out(kTable + std::string("?id=eq.abc")) + "\n"
       "⚠️ history abc → paused set aside: refused twice\n",
       2},
  };
  for (const auto& c : cases) {
    requests_.clear();
    // Set or cleared for each case, so that a session does not carry over to the next one, where
    // an empty token has to find nobody.
    AUTH_SESSION.set(c.signed_in ? std::optional<AuthSession>(AuthSession{*c.signed_in, "u"}) : std::nullopt);
    replies_.assign(c.replies.begin(), c.replies.end());
    set_limits(kUploadInsertTimeout, std::ranges::any_of(c.replies, &Reply::silent) ? kShort : kHistoryTimeout);
    patch_history(history_row_named(c.id), "paused", std::nullopt, c.token);
    // The waiting flush also drops the pause before a second try, so the refused cases do not take
    // a second each.
    EXPECT_EQ(flushed(), c.printed) << c.id << " / " << c.token;
    ASSERT_EQ(requests_.size(), c.requests);
    // Skipped cases have no requests and so no turn here, which is why the URL can be written with
    // the one valid id.
    for (const auto& r : requests_) {
      EXPECT_EQ(r.method, "PATCH");
      EXPECT_EQ(r.url, backend->url(kTable + std::string("?id=eq.abc")));
      EXPECT_EQ(r.body, R"({"status":"paused"})");
      EXPECT_EQ(header_of(r, "Authorization"), "Bearer " + (c.token.empty() ? *c.signed_in : c.token));
      EXPECT_EQ(header_of(r, "Prefer"), "return=representation");
    }
  }
}

TEST_F(History, ARowThatChangesBeforeItWentOutIsInsertedAsItIsThen) {
  auto a = make_history_row(fields("a.jpg"), "tok");
  create_history(a);
  // The row is still queued, so the new status and name are stored in it and replace those of its
  // insert; no patch is made.
  patch_history(a, "successful", std::string("a (1).jpg"), "tok");
  // Ended while its announcement was still being made.
  auto b = make_history_row(fields("b.jpg"), "tok");
  // Changed before it is in the outbox at all: the status waits in the row until create_history
  // queues it. The empty token does no harm, as the insert goes with the row's own.
  patch_history(b, "failed");
  create_history(b);
  flushed();
  ASSERT_EQ(requests_.size(), 1u) << "nothing left to patch";
  const auto rows = nlohmann::json::parse(requests_[0].body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "successful");
  EXPECT_EQ(rows[0]["filename"], "a (1).jpg");
  EXPECT_EQ(rows[0]["timestamp"], history_row_json(fields("a.jpg"), kStamp)["timestamp"]) << "stamped when made";
  EXPECT_EQ(rows[1]["status"], "failed");
  EXPECT_EQ(rows[1]["filename"], "b.jpg");
}

// The changes of rows at the backend go in one patch per status and account;
// each row's changes keep their order.
TEST_F(History, ChangesGoInOnePatchPerStatusAndEachRowKeepsItsOrder) {
  // The ids e0-1 to e0-4 are known only after this flush; from then on every change of these rows
  // is a patch.
  const auto rows = created({"a", "b", "c", "d"});
  flushed();
  requests_.clear();
  // Made of hex digits and a dash, so that it gets past the id check and is really sent, then
  // matches nothing.
  gone_ = {"00ab-7"};
  patch_history(rows[0], "successful", std::nullopt, "tok");
  patch_history(rows[1], "successful", std::string("b (1)"), "tok");
  patch_history(history_row_named("00ab-7"), "successful", std::nullopt, "tok");
  patch_history(rows[2], "paused", std::nullopt, "tok");
  patch_history(rows[2], "running", std::nullopt, "tok");
  patch_history(rows[2], "paused", std::nullopt, "tok");
  // No token and nobody signed in: this change is left out of the shared "successful" patch and
  // holds up none of the others.
  patch_history(rows[3], "successful");
  const std::string printed = flushed();
  // A row's n-th change goes in round n. Round one holds "successful" for three ids and "paused"
  // for e0-3; round two the file name of e0-2 and "running" for e0-3; round three the last
  // "paused". The two equal "paused" changes of e0-3 are not merged, since "running" lies between
  // them.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(PATCH /rest/v1/transfer_history?id=in.(e0-1,e0-2,00ab-7) {"status":"successful"})",
                        R"(PATCH /rest/v1/transfer_history?id=eq.e0-3 {"status":"paused"})",
                        R"x(PATCH /rest/v1/transfer_history?id=eq.e0-2 {"filename":"b (1)"})x",
                        R"(PATCH /rest/v1/transfer_history?id=eq.e0-3 {"status":"running"})",
                        R"(PATCH /rest/v1/transfer_history?id=eq.e0-3 {"status":"paused"})",
                    }));
  EXPECT_EQ(printed,
            "✅ history e0-1 → successful\n✅ history e0-2 → successful\n✅ history e0-3 → paused\n"
            "✅ history e0-2 → filename\n✅ history e0-3 → running\n✅ history e0-3 → paused\n"
            "⚠️ history e0-4 successful skipped: nobody signed in on this pc\n"
            "⚠️ history 00ab-7 → successful matched no row (RLS or gone)\n");

  // Many ends: patches of at most kHistoryPatchRows ids.
  requests_.clear();
  // 101 rows fit in one insert, but their 101 patches go as 100 ids and 1: three requests in all.
  // The first patch then has 99 commas, and the second names the row inserted last.
  const auto many = created(std::vector<std::string>(kHistoryPatchRows + 1, "m"));
  flushed();
  for (const auto& r : many) patch_history(r, "failed", std::nullopt, "tok");
  flushed();
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(std::count(requests_[1].url.begin(), requests_[1].url.end(), ','),
            static_cast<std::ptrdiff_t>(kHistoryPatchRows) - 1);
  EXPECT_EQ(requests_[2].url.substr(requests_[2].url.find('?')), "?id=eq.e0-" + std::to_string(inserted_));
}

// A queue paused while nobody is signed in: one line and the count of the
// rest, not a line for each row.
TEST_F(History, RowsSkippedForWantOfAnAccountAreOneLineAndTheirCount) {
  const auto rows = created({"a", "b", "c"});
  flushed();
  requests_.clear();
  for (const auto& r : rows) patch_history(r, "paused");
  const std::string printed = flushed();
  EXPECT_TRUE(requests_.empty());
  // The first skipped row has its line at once and the last one comes with the count, so e0-2 is
  // only counted. The text is cut before the count because the time span after it varies.
  EXPECT_EQ(printed.substr(0, printed.find(" (the last of")),
            "⚠️ history e0-1 paused skipped: nobody signed in on this pc\n"
            "⚠️ history e0-3 paused skipped: nobody signed in on this pc");
  EXPECT_NE(printed.find(" (the last of 2 in "), std::string::npos) << printed;
}

TEST_F(History, ARowWhoseInsertFailedTwiceGetsNoChange) {
  // One for the insert and one for its second try. After that the row is lost: patch_history drops
  // the change instead of queueing it, and the callback never runs.
  replies_ = {kHangUp, kHangUp};
  bool told = false;
  auto a = make_history_row(fields("a"), "tok", [&told](const std::string&) { told = true; });
  create_history(a);
  flushed();
  patch_history(a, "successful", std::nullopt, "tok");
  flushed();
  EXPECT_EQ(requests_.size(), 2u) << "the insert and its second try only";
  EXPECT_FALSE(told);
}

// A change while the insert is on its way follows it; when that insert is
// refused, its second try carries the change.
TEST_F(History, AChangeWhileTheInsertIsOnItsWayFollowsIt) {
  for (const bool refused_first : {false, true}) {
    requests_.clear();
    if (refused_first) replies_ = {Reply{.status = 503, .body = "busy"}};
    std::promise<void> gate, posting;
    // Shared because std::function needs a callable that can be copied, which a plain future would
    // prevent.
    std::shared_future<void> opened = gate.get_future().share();
    before_ = [&posting, opened](const Sent& r) {
      // Only the first insert is held. Once the gate is open later ones pass, which they must: a
      // second set_value on `posting` would throw.
      if (r.method == "POST" && opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        posting.set_value();
        opened.wait();
      }
    };
    auto a = make_history_row(fields("a"), "tok");
    create_history(a);
    // A bound of zero starts the send without waiting out the gather time, and returns false as
    // the row is still unsent.
    EXPECT_FALSE(flush_history(std::chrono::milliseconds(0)));
    // Once the request is at the backend, the row is in its `sending` state, the one this test is
    // about. A change made earlier would go into the insert instead.
    posting.get_future().wait();
    EXPECT_FALSE(flush_history(std::chrono::milliseconds(20))) << "the send is held up";
    patch_history(a, "successful", std::nullopt, "tok");
    // Opened only after the change is queued, so the change is there when the insert's outcome is
    // handled: it is either folded into the second try or sent as a patch.
    gate.set_value();
    flushed();
    // The hook refers to a promise of this pass of the loop, so it is cleared before that promise
    // goes.
    before_ = {};
    const auto s = sent();
    if (!refused_first) {
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(nlohmann::json::parse(requests_[0].body)[0]["status"], "running");
      EXPECT_EQ(s[1], "PATCH /rest/v1/transfer_history?id=eq.e0-" + std::to_string(inserted_) + R"( {"status":"successful"})");
    } else {
      ASSERT_EQ(s.size(), 2u) << "no patch after the second try";
      EXPECT_EQ(nlohmann::json::parse(requests_[1].body)[0]["status"], "successful");
    }
  }
}

// The caller goes on while its row's insert waits for the backend's answer.
TEST_F(History, SendsRunOffTheCallersThread) {
  std::promise<void> gate, posting;
  std::shared_future<void> opened = gate.get_future().share();
  // Fit for a single request: a second one would set `posting` again and throw.
  before_ = [&posting, opened](const Sent&) {
    posting.set_value();
    opened.wait();
  };
  created({"a"});
  EXPECT_FALSE(flush_history(std::chrono::milliseconds(0)));
  // Only this thread opens the gate. If create_history or flush_history sent the request itself,
  // it would block before getting here.
  EXPECT_EQ(posting.get_future().wait_for(kLong), std::future_status::ready) << "sent while the caller waits";
  gate.set_value();
  flushed();
  before_ = {};
  EXPECT_EQ(requests_.size(), 1u);
}

// Each request goes with its time limit, an upload's insert with the
// upload's and every other request with the usual one: with that limit short
// and the other 10 s, a backend that never answers ends the request within
// 2 s, and the error says that it ran out of time.
TEST_F(History, EachRequestEndsAtItsTimeLimit) {
  // Well above the 2 s bound below, so a request that goes with the wrong limit is noticed.
  constexpr std::chrono::seconds kOther{10};
  // The insert's outcome, its second try sent at once by the flushes.
  const auto insert = [this](InsertLimit limit) {
    replies_ = {kSilent, kSilent};
    // create_history_rows blocks until the outcome is there, so it runs on another thread while
    // this one flushes.
    auto result = std::async(std::launch::async, [limit] {
      return create_history_rows({make_history_row(fields("a"), "tok", {}, limit)}).at(0);
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Flushes over and over because the first may find the outbox still empty and return at once.
    // A later one drops the second's pause before the second try, which leaves about two limits of
    // 50 ms.
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound)
      flush_history(std::chrono::milliseconds(20));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "ended at its own limit";
    return result.get();
  };
  set_limits(kShort, kOther);
  const InsertResult upload = insert(InsertLimit::upload);
  EXPECT_EQ(upload.kind, InsertResult::Kind::request_failed);
  EXPECT_EQ(upload.detail, timed_out(kTable));

  // The limits change places, so the usual insert, and the patch after it, must take the other
  // value.
  set_limits(kOther, kShort);
  const InsertResult usual = insert(InsertLimit::usual);
  EXPECT_EQ(usual.kind, InsertResult::Kind::request_failed);
  EXPECT_EQ(usual.detail, timed_out(kTable));

  replies_ = {kSilent, kSilent};
  patch_history(history_row_named("abc"), "paused", std::nullopt, "tok");
  const auto patch_sent = std::chrono::steady_clock::now();
  const std::string printed = flushed();
  EXPECT_LT(std::chrono::steady_clock::now() - patch_sent, std::chrono::seconds(2)) << "ended at its own limit";
  EXPECT_NE(printed.find("⚠️ history abc → paused failed: " + timed_out(kTable + std::string("?id=eq.abc"))),
            std::string::npos);
  // Two inserts and one patch with two tries each; requests_ is not cleared in between.
  EXPECT_EQ(requests_.size(), 6u) << "each tried once more";
}

}  // namespace
}  // namespace hl::transfer_history
