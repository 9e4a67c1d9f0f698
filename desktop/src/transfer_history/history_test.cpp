/*
 * Checks the history calls without a backend. The History fixture swaps in a HistoryDeps whose
 * send records each request and answers with a reply the test sets, and whose clock stands still,
 * so bodies, headers and URLs compare as exact text. Insert tests look at the returned results,
 * patch tests at the captured console lines, since a patch returns nothing. The HistoryThread
 * tests use no fixture and post plain jobs on the process-wide lane, so they must drain it before
 * their local variables go away.
 */
#include "transfer_history/history.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hl::transfer {
namespace {

// The fake deps read reply_ and token_ when a call is made, so a test may change them between
// calls; requests_ grows until a test clears it.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryDeps d;
    d.send = [this](const http::HttpRequest& r) -> std::expected<http::HttpResponse, std::string> {
      requests_.push_back(r);
      return reply_;
    };
    d.backend_url = [] { return std::string("http://127.0.0.1:9"); };
    d.publishable_key = [] { return std::string("pk"); };
    d.access_token = [this] { return token_; };
    d.now_nanos = [] { return std::int64_t{1'740'816'930'123'456'700}; };
    set_history_deps(d);
  }
  // The lambdas set in SetUp hold `this`, so the defaults must be put back, or a later call would
  // reach into a destroyed fixture.
  void TearDown() override { set_history_deps(default_history_deps()); }

  // Returns stdout followed by stderr, so a success line and a failure line can be compared with
  // one string. The order between the two streams is lost, which does not matter where a single
  // line is printed.
  std::string patch(const std::string& id, std::string_view status, const std::string& token) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    set_history_status(id, status, token);
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }

  // The default reply names the id "x" whatever was asked. A patch of the single row "abc" still
  // prints success, because one row for one id is enough.
  std::expected<http::HttpResponse, std::string> reply_ = http::HttpResponse{200, "[{\"id\":\"x\"}]", {}};
  std::optional<std::string> token_;
  std::vector<http::HttpRequest> requests_;
};

std::string header_of(const http::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

TEST_F(History, TheRowOfAnUploadAndOfAQueuedFile) {
  const HistoryRow upload{"user-1", "a.jpg", "Photos", "phone-1", "pc-1", 100};
  // Compared as dumped text, which pins the key order and the number and boolean types along with
  // the values.
  EXPECT_EQ(history_row_json(upload, 1'740'816'930'123'456'700).dump(),
            R"({"filename":"a.jpg","filesize_bytes":100,"folder_name":"Photos","is_read":false,)"
            R"("receiver_device":"pc-1","sender_device":"phone-1","status":"running",)"
            R"("timestamp":"2025-03-01T08:15:30.123456700+00:00","type":"file_transfer","user_id":"user-1"})");
  const HistoryRow single{"u", "b.txt", std::nullopt, "pc", "", 0};
  EXPECT_EQ(history_row_json(single, 1'740'816'930'000'000'000)["folder_name"], nullptr);
  // A whole second has no fraction in its text: the last nine digits of the nanoseconds are zero
  // here, unlike in the row above.
  EXPECT_EQ(history_row_json(single, 1'740'816'930'000'000'000)["timestamp"], "2025-03-01T08:15:30+00:00");
}

TEST_F(History, InsertSendsTheRowAndReadsTheId) {
  reply_ = http::HttpResponse{201, R"([{"id":"9f1c","status":"running"}])", {}};
  auto r = insert_history_row({"u", "a", std::nullopt, "s", "r", 5}, "tok", kUploadInsertTimeout);
  EXPECT_EQ(r.kind, InsertResult::Kind::inserted);
  EXPECT_EQ(r.id, "9f1c");
  ASSERT_EQ(requests_.size(), 1u);
  const auto& req = requests_[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:9/rest/v1/transfer_history");
  EXPECT_EQ(header_of(req, "Authorization"), "Bearer tok");
  EXPECT_EQ(header_of(req, "apikey"), "pk");
  EXPECT_EQ(header_of(req, "Prefer"), "return=representation");
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
  EXPECT_EQ(req.timeout, kUploadInsertTimeout);
}

TEST_F(History, InsertOutcomes) {
  struct Case {
    std::expected<http::HttpResponse, std::string> reply;
    InsertResult::Kind kind;
    std::optional<std::string> id;
    std::string detail;
  };
  // Only a transport error or a refused status changes the kind; odd bodies under an accepted
  // status count as inserted without an id. The number 42 is not taken as text, a bare object is
  // not an array, and of two elements the second is ignored, as one row was sent.
  const Case rows[] = {
      {std::unexpected(std::string("Couldn't connect")), InsertResult::Kind::request_failed, std::nullopt, "Couldn't connect"},
      {http::HttpResponse{401, "no", {}}, InsertResult::Kind::rejected, std::nullopt, "no"},
      {http::HttpResponse{201, "[]", {}}, InsertResult::Kind::inserted, std::nullopt, ""},
      {http::HttpResponse{201, R"([{"id":42}])", {}}, InsertResult::Kind::inserted, std::nullopt, ""},
      {http::HttpResponse{201, R"({"id":"x"})", {}}, InsertResult::Kind::inserted, std::nullopt, ""},
      {http::HttpResponse{201, "not json", {}}, InsertResult::Kind::inserted, std::nullopt, ""},
      {http::HttpResponse{200, R"([{"id":"a"},{"id":"b"}])", {}}, InsertResult::Kind::inserted, "a", ""},
  };
  for (const auto& row : rows) {
    reply_ = row.reply;
    auto r = insert_history_row({}, "t", kHistoryTimeout);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.id, row.id);
    EXPECT_EQ(r.detail, row.detail);
  }
}

TEST_F(History, ABatchOfRowsIsOneArrayInsertAndEachRowTakesTheIdAtItsPlace) {
  const HistoryRow a{"u", "a.txt", "Album", "pc", "phone", 1};
  const HistoryRow b{"u", "b.txt", "Album", "pc", "phone", 2};
  // The second id is a number, so the second row counts as inserted but has no id, and the first
  // keeps its own.
  reply_ = http::HttpResponse{201, R"([{"id":"1a"},{"id":7}])", {}};
  auto r = insert_history_rows({a, b}, "tok", kHistoryTimeout);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "POST");
  EXPECT_EQ(requests_[0].url, "http://127.0.0.1:9/rest/v1/transfer_history");
  EXPECT_EQ(header_of(requests_[0], "Prefer"), "return=representation");
  EXPECT_EQ(requests_[0].body, nlohmann::json::array({history_row_json(a, 1'740'816'930'123'456'700),
                                                      history_row_json(b, 1'740'816'930'123'456'700)})
                                   .dump());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, InsertResult::Kind::inserted);
  EXPECT_EQ(r[0].id, "1a");
  EXPECT_EQ(r[1].kind, InsertResult::Kind::inserted);
  EXPECT_EQ(r[1].id, std::nullopt) << "an id that is not text";

  // A refused batch fails each of its rows; more rows than a batch holds go
  // in several inserts.
  requests_.clear();
  reply_ = http::HttpResponse{401, "no", {}};
  // 501 rows make bodies of 500 and 1. That the second is sent shows that a refusal does not end
  // the loop, and the results still number 501.
  r = insert_history_rows(std::vector<HistoryRow>(kHistoryBatchRows + 1, a), "tok", kHistoryTimeout);
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests_[0].body).size(), kHistoryBatchRows);
  EXPECT_EQ(nlohmann::json::parse(requests_[1].body).size(), 1u);
  ASSERT_EQ(r.size(), kHistoryBatchRows + 1);
  for (const auto& one : r) EXPECT_EQ(one.kind, InsertResult::Kind::rejected);
  EXPECT_TRUE(insert_history_rows({}, "tok", kHistoryTimeout).empty());
  EXPECT_EQ(requests_.size(), 2u) << "no rows, no request";
}

TEST_F(History, RecordIds) {
  // The pairs sit on the edges of the rule: 64 bytes pass and 65 fail, f passes and g fails. A
  // bare "42" passes, since no UUID layout is required, and the last one would add a term to the
  // URL's filter.
  const std::pair<std::string, bool> rows[] = {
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
  for (const auto& [id, ok] : rows) EXPECT_EQ(is_valid_record_id(id), ok) << id;
}

TEST_F(History, PatchLines) {
  struct Case {
    std::string id;
    std::string token;
    std::optional<std::string> signed_in;
    std::expected<http::HttpResponse, std::string> reply;
    std::string printed;
    bool sent;
  };
  // The cases cover the skips, the matches and the failures of a patch. A row without an id, [{}],
  // counts for a single requested id, while a 204 has no body to parse and so reads as no match,
  // although its status is accepted.
  const Case rows[] = {
      {"abc", "tok", std::nullopt, http::HttpResponse{200, R"([{"id":"abc"}])", {}}, "✅ history abc → paused\n", true},
      {"ab c", "tok", std::nullopt, http::HttpResponse{200, "[]", {}}, "⚠️ history paused skipped: weird record id\n", false},
      {"abc", "", std::nullopt, http::HttpResponse{200, "[]", {}},
       "⚠️ history abc paused skipped: nobody signed in on this pc\n", false},
      {"abc", "", "signed-in-token", http::HttpResponse{200, R"([{}])", {}}, "✅ history abc → paused\n", true},
      {"abc", "tok", std::nullopt, http::HttpResponse{200, "[]", {}}, "⚠️ history abc → paused matched no row (RLS or gone)\n", true},
      {"abc", "tok", std::nullopt, http::HttpResponse{204, "", {}}, "⚠️ history abc → paused matched no row (RLS or gone)\n", true},
      {"abc", "tok", std::nullopt, http::HttpResponse{401, "", {}}, "⚠️ history abc → paused rejected: 401\n", true},
      {"abc", "tok", std::nullopt, std::unexpected(std::string("Timeout was reached")),
       "⚠️ history abc → paused failed: Timeout was reached\n", true},
  };
  for (const auto& row : rows) {
    requests_.clear();
    token_ = row.signed_in;
    reply_ = row.reply;
    EXPECT_EQ(patch(row.id, "paused", row.token), row.printed) << row.id << " / " << row.token;
    // ASSERT rather than EXPECT, because the checks below read requests_[0], which must exist.
    ASSERT_EQ(requests_.size(), row.sent ? 1u : 0u);
    if (row.sent) {
      EXPECT_EQ(requests_[0].method, "PATCH");
      EXPECT_EQ(requests_[0].url, "http://127.0.0.1:9/rest/v1/transfer_history?id=eq.abc");
      EXPECT_EQ(requests_[0].body, R"({"status":"paused"})");
      EXPECT_EQ(header_of(requests_[0], "Authorization"), "Bearer " + (row.token.empty() ? *row.signed_in : row.token));
    }
  }
}

TEST_F(History, TheFileNamePatchUsesItsLabel) {
  testing::internal::CaptureStdout();
  patch_history_status("abc", nlohmann::json{{"filename", "photo (2).jpg"}}, "filename", "tok");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ history abc → filename\n");
  EXPECT_EQ(requests_.at(0).body, R"({"filename":"photo (2).jpg"})");
}

TEST(HistoryThread, JobsRunInOrderOffTheCallersThreadAndQuitWaitsBoundedly) {
  const auto caller = std::this_thread::get_id();
  std::vector<int> ran;  // written by the history thread, read after a drain
  bool elsewhere = true;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Holds the lane, so that the three jobs behind it have to queue. The future is a shared one
  // because std::function needs a callable that can be copied.
  post_history([&, opened] {
    opened.wait();
    elsewhere = std::this_thread::get_id() != caller;
    ran.push_back(1);
  });
  for (int i = 2; i <= 4; ++i) post_history([&ran, i] { ran.push_back(i); });
  // Giving up after 20 ms must not drop anything: all four jobs are still expected below.
  EXPECT_FALSE(drain_history_for(std::chrono::milliseconds(20))) << "the first job still waits";
  gate.set_value();
  // Once this returns true the jobs have finished, so `ran` can be read without a lock and the
  // captured locals may go.
  EXPECT_TRUE(drain_history_for(std::chrono::seconds(30)));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(elsewhere);
}

TEST(HistoryThread, AJobThatThrowsIsLoggedAndTheRowsAfterItAreStillSent) {
  std::vector<int> ran;  // written by the history thread, read after a drain
  // Capture starts before the post, as the line is written from the lane's thread at a time not
  // known here; it is read after the drain, when the job has been logged.
  testing::internal::CaptureStderr();
  post_history([] { throw std::runtime_error("bad row"); });
  post_history([&ran] { ran.push_back(1); });
  const bool drained = drain_history_for(std::chrono::seconds(10));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(drained) << "the lane stopped at the throwing job";
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(err, "❌ a job of the transfer history queue stopped: bad row\n");
}

}  // namespace
}  // namespace hl::transfer
