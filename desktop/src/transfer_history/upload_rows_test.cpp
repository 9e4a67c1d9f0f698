/*
 * Runs the gathered upload rows against a fake backend and checks which requests leave, in what
 * order and with what bodies. The fixture replaces the history dependencies with a recording send,
 * a fixed clock and no signed-in account. Rows and ends are queued on the test's thread and sent
 * on the history thread, so a test drains before it reads the requests or ids. One test holds an
 * insert open to end its row meanwhile, and the last calls the patch function directly.
 */
#include "transfer_history/upload_rows.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

namespace hl::transfer {
namespace {

// The clock is fixed at this value so that a test can build the exact row it expects with
// history_row_json.
constexpr std::int64_t kStamp = 1'740'816'930'123'456'700;

// A backend that gives inserted rows the ids e0-1, e0-2, ... and matches a
// patch to the rows of its id list that it knows.
class UploadRows : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryDeps d;
    d.send = [this](const http::HttpRequest& r) -> std::expected<http::HttpResponse, std::string> {
      requests_.push_back(r);
      if (r.method == "POST") {
        // Fails as a lost connection, not as an HTTP status, and before the counter moves, so a
        // failed insert uses up no id.
        if (!insert_reply_) return std::unexpected(std::string("Couldn't connect"));
        nlohmann::json rows = nlohmann::json::array();
        // One id for each row of the body, from a counter that runs on through the whole test:
        // four rows take e0-1 to e0-4, and a later insert would start at e0-5.
        for (std::size_t i = 0; i < nlohmann::json::parse(r.body).size(); ++i)
          rows.push_back({{"id", "e0-" + std::to_string(++inserted_)}});
        return http::HttpResponse{201, rows.dump(), {}};
      }
      nlohmann::json rows = nlohmann::json::array();
      const std::size_t open = r.url.find("id=in.(");
      if (open != std::string::npos) {
        // The opening text is 7 characters long and the closing parenthesis must end the URL,
        // hence 8 off the length. For id=in.(e0-1,e0-2) that is 17 - 8 = 9 characters, the two ids
        // with their comma.
        std::string list = r.url.substr(open + 7, r.url.size() - open - 8);
        for (std::size_t at = 0; at <= list.size();) {
          // Without another comma find gives npos, which min turns into the end of the list; the
          // last id is then read and the next start lies past the end, which stops the loop.
          const std::size_t comma = std::min(list.find(',', at), list.size());
          const std::string id = list.substr(at, comma - at);
          // An id left out of the reply is how the backend shows that the patch matched no row for
          // it.
          if (!gone_.contains(id)) rows.push_back({{"id", id}});
          at = comma + 1;
        }
      } else {
        // A patch that names its row in another way, such as id=eq., gets one row back and so
        // counts as matched.
        rows.push_back({{"id", "x"}});
      }
      return http::HttpResponse{200, rows.dump(), {}};
    };
    d.backend_url = [] { return std::string("http://127.0.0.1:9"); };
    d.publishable_key = [] { return std::string("pk"); };
    // No account to fall back on: a change with an empty token has to be skipped.
    d.access_token = [] { return std::optional<std::string>(); };
    d.now_nanos = [] { return kStamp; };
    set_history_deps(d);
  }
  void TearDown() override {
    // Drained before the dependencies are put back, because the installed send captures this
    // fixture and must not run once it is gone.
    drain_history();
    set_history_deps(default_history_deps());
  }

  static HistoryRow row(const std::string& name) { return HistoryRow{"u", name, std::nullopt, "phone", "pc", 4}; }

  // What was sent, as "METHOD /path?query body".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + r.url.substr(r.url.find("/rest")) + " " + r.body);
    return out;
  }

  // Sends what is gathered and gives what was printed, all of stdout first and then all of stderr,
  // so the order between the two streams is lost.
  std::string drained() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    drain_history();
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }

  std::vector<http::HttpRequest> requests_;  // written on the history thread, read after a drain
  std::set<std::string> gone_;
  bool insert_reply_ = true;
  int inserted_ = 0;
};

TEST_F(UploadRows, RowsAnnouncedTogetherGoOutInOneInsertEachTakingItsId) {
  std::vector<std::string> ids(3);
  std::vector<UploadRowRef> rows;
  for (int i = 0; i < 3; ++i) {
    // The callback writes into ids on the history thread; the vector has its full size beforehand
    // and is read only after the drain.
    rows.push_back(make_upload_row(row("f" + std::to_string(i)), "tok", [&ids, i](const std::string& id) { ids[i] = id; }));
    insert_upload_row(rows.back());
  }
  drained();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "POST");
  EXPECT_EQ(requests_[0].url, "http://127.0.0.1:9/rest/v1/transfer_history");
  EXPECT_EQ(requests_[0].timeout, kUploadInsertTimeout);
  EXPECT_EQ(requests_[0].body, nlohmann::json::array({history_row_json(row("f0"), kStamp),
                                                      history_row_json(row("f1"), kStamp),
                                                      history_row_json(row("f2"), kStamp)})
                                   .dump());
  // Ids are handed out by position in the reply, so the first row announced takes the first id.
  EXPECT_EQ(ids, (std::vector<std::string>{"e0-1", "e0-2", "e0-3"}));
}

TEST_F(UploadRows, ARowThatEndsBeforeItWentOutIsInsertedAsItEnded) {
  auto a = make_upload_row(row("a.jpg"), "tok", nullptr);
  insert_upload_row(a);
  // The row is queued but not yet taken by a send, so the end is stored in the row and no change
  // is queued.
  end_upload_row(a, "successful", std::string("a (1).jpg"), "tok");
  // Ended while its announcement was still being made.
  auto b = make_upload_row(row("b.jpg"), "tok", nullptr);
  // An end before the insert queues nothing by itself; the row leaves only through the
  // insert_upload_row that follows.
  end_upload_row(b, "failed", std::nullopt, "tok");
  insert_upload_row(b);
  drained();
  ASSERT_EQ(requests_.size(), 1u) << "nothing left to patch";
  const auto rows = nlohmann::json::parse(requests_[0].body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "successful");
  EXPECT_EQ(rows[0]["filename"], "a (1).jpg");
  EXPECT_EQ(rows[0]["timestamp"], history_row_json(row("a.jpg"), kStamp)["timestamp"]) << "stamped when announced";
  EXPECT_EQ(rows[1]["status"], "failed");
  EXPECT_EQ(rows[1]["filename"], "b.jpg");
}

TEST_F(UploadRows, EndsOfRowsSentAlreadyGoInOnePatchPerStatusInTheirOrder) {
  std::vector<UploadRowRef> rows;
  for (const char* name : {"a", "b", "c", "d"}) {
    rows.push_back(make_upload_row(row(name), "tok", nullptr));
    insert_upload_row(rows.back());
  }
  // This drain marks the four rows as sent and gives them e0-1 to e0-4, so the ends below go as
  // changes.
  drained();
  requests_.clear();
  gone_ = {"00ab-7"};
  end_upload_row(rows[0], "successful", std::nullopt, "tok");
  end_upload_row(rows[1], "successful", std::string("b (1)"), "tok");
  end_history_row("00ab-7", "successful", std::nullopt, "tok");
  end_upload_row(rows[2], "failed", std::nullopt, "tok");
  // The same status as the first three, but it comes after the failed one and has another token,
  // so it forms a group of its own. With nobody signed in, that group makes no request.
  end_upload_row(rows[3], "successful", std::nullopt, "");
  const std::string printed = drained();
  // The first three ends are neighbours with one status and token and share a patch. The new name
  // of b follows that patch and comes before the failed end of c.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(PATCH /rest/v1/transfer_history?id=in.(e0-1,e0-2,00ab-7) {"status":"successful"})",
                        R"x(PATCH /rest/v1/transfer_history?id=eq.e0-2 {"filename":"b (1)"})x",
                        R"(PATCH /rest/v1/transfer_history?id=in.(e0-3) {"status":"failed"})",
                    }));
  EXPECT_EQ(printed,
            "✅ history e0-1 → successful\n✅ history e0-2 → successful\n✅ history e0-2 → filename\n"
            "✅ history e0-3 → failed\n"
            "⚠️ history 00ab-7 → successful matched no row (RLS or gone)\n"
            "⚠️ history e0-4 successful skipped: nobody signed in on this pc\n");
}

TEST_F(UploadRows, ARowWhoseInsertFailedGetsNoChange) {
  insert_reply_ = false;
  bool told = false;
  auto a = make_upload_row(row("a"), "tok", [&told](const std::string&) { told = true; });
  insert_upload_row(a);
  drained();
  // The failed insert still left the row marked as sent, so this end is queued as a change; it is
  // dropped at sending because the row has no id.
  end_upload_row(a, "successful", std::nullopt, "tok");
  drained();
  EXPECT_EQ(requests_.size(), 1u) << "the insert only";
  EXPECT_FALSE(told);
}

TEST_F(UploadRows, AnEndWhileTheInsertIsOnItsWayFollowsIt) {
  // The insert reports through posting that it has begun, then waits for gate. A promise can be
  // fulfilled only once, so this test must cause a single POST.
  std::promise<void> gate, posting;
  std::shared_future<void> opened = gate.get_future().share();
  HistoryDeps d = history_deps();
  auto inner = d.send;
  d.send = [&posting, inner, opened](const http::HttpRequest& r) {
    if (r.method == "POST") {
      posting.set_value();
      opened.wait();
    }
    return inner(r);
  };
  set_history_deps(d);
  auto a = make_upload_row(row("a"), "tok", nullptr);
  insert_upload_row(a);
  send_gathered_rows_now();
  // From here the send has taken the row and built its body as running, so the end below can no
  // longer be part of the insert.
  posting.get_future().wait();
  end_upload_row(a, "successful", std::nullopt, "tok");
  gate.set_value();
  drained();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests_[0].body)[0]["status"], "running");
  EXPECT_EQ(sent()[1], R"(PATCH /rest/v1/transfer_history?id=in.(e0-1) {"status":"successful"})");
}

TEST_F(UploadRows, ManyEndsGoInPatchesOfAtMostKHistoryPatchRowsIds) {
  std::vector<std::string> ids;
  // One valid id more than a patch may hold, so the last one, ab100, needs a second request.
  for (std::size_t i = 0; i < kHistoryPatchRows + 1; ++i) ids.push_back("ab" + std::to_string(i));
  ids.push_back("not hex");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  patch_history_rows(ids, nlohmann::json{{"status", "paused"}}, "paused", "tok");
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(requests_.size(), 2u);
  // A list of n ids has n - 1 commas, so a full first patch shows one fewer than the limit.
  EXPECT_EQ(std::count(requests_[0].url.begin(), requests_[0].url.end(), ','),
            static_cast<std::ptrdiff_t>(kHistoryPatchRows) - 1);
  EXPECT_EQ(requests_[1].url, "http://127.0.0.1:9/rest/v1/transfer_history?id=in.(ab100)");
  EXPECT_EQ(requests_[1].timeout, kHistoryTimeout);
  EXPECT_EQ(err, "⚠️ history paused skipped: weird record id\n");
}

}  // namespace
}  // namespace hl::transfer
