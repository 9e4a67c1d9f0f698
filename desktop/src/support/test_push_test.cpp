/*
 * Covers the test push from its parts to the whole exchange. The outcome texts, the status line
 * and the request are checked without a network. The fixture tests then run the full call against
 * a scripted local server, with the global account and phone session set before each test and
 * cleared afterwards.
 */
#include "support/test_push.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/globals.hpp"
#include "testing/http_peer.hpp"

namespace hl::support {
namespace {
using namespace std::chrono_literals;

// A session with a distinct value in each field set here, so a mixed-up id would show in the
// request body.
PairingSession paired() {
  PairingSession s;
  s.user_id = "user-1";
  s.user_email = "me@example.test";
  s.phone_uuid = "phone-1";
  s.pc_uuid = "pc-1";
  return s;
}

TEST(TestPush, TellsTheOutcomeFromTheReplyBody) {
  struct Case {
    const char* body;
    const char* outcome;
  };
  // The rows follow the order of the rules. Among them are a ticket without receipts, a marker
  // with an extra space, a body with two error markers where the earlier rule wins, and a marker
  // in different case.
  const Case cases[] = {
      {R"({"ticket":{"status":"ok"},"receipts":{"a":{"status":"ok"}}})", "✅ delivered (receipt ok)"},
      {R"({"ticket":{"status":"ok"}})", "⚠️ see raw response"},
      {R"({"status": "ok","receipts":{}})", "⚠️ see raw response"},  // the marker has no spaces
      {R"({"details":{"error":"DeviceNotRegistered"},"also":"InvalidCredentials"})",
       "❌ token dead (DeviceNotRegistered) - reopen the iOS app to re-register"},
      {R"({"error":"InvalidCredentials"})", "❌ APNs credentials problem - run `eas credentials` for the iOS app"},
      {R"({"error":"MismatchSenderId"})", "❌ APNs credentials problem - run `eas credentials` for the iOS app"},
      {"NO REGISTERED DEVICE TOKENS", "❌ no token stored - open the iOS app while signed in"},
      {R"({"error":"no push token for the paired phone"})", "❌ no token stored - open the iOS app while signed in"},
      {R"({"error":"no paired phone"})", "❌ this PC isn't paired with an iPhone - pushes only go to the paired one"},
      {R"({"error":"No Paired Phone"})", "⚠️ see raw response"},
      {"", "⚠️ see raw response"},
  };
  for (const Case& c : cases) EXPECT_EQ(test_push_outcome(c.body), c.outcome) << c.body;
}

TEST(TestPush, WritesTheStatusWithItsReasonPhrase) {
  EXPECT_EQ(status_line(200), "200 OK");
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(418), "418 I'm a teapot");
  // 599 has no reason phrase, so the placeholder text takes its place.
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

TEST(TestPush, AsksTheStatusFunctionInDiagnosticMode) {
  // No timeout is passed, so the 15 seconds expected below are the declared default. Nothing
  // listens or needs to listen at this address, as the request is only built.
  auto r = test_push_request("http://127.0.0.1:9", "jwt-1", paired(), "Desk");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/functions/v1/desktop-status-notification");
  // Compared as text, which works because the JSON object writes its keys in ascending order
  // without spaces.
  EXPECT_EQ(r.body, R"({"device_name":"Desk","diagnostic":true,"event_type":"test","pc_uuid":"pc-1","user_id":"user-1"})");
  EXPECT_EQ(r.timeout, 15s);
  // The whole header list is compared, so an extra header would fail the test as well.
  const http::Headers want = {{"Authorization", "Bearer jwt-1"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(r.headers, want);  // no apikey
}

// Puts the process-wide account and phone session in place for each test, next to a server of its
// own on a free port.
class TestPushCall : public ::testing::Test {
 protected:
  void SetUp() override {
    AUTH_SESSION.set(AuthSession{"jwt-1", "user-1"});
    CURRENT_SESSION.set(paired());
  }
  // The two globals outlive the fixture; without this, later tests in the same process would start
  // signed in and paired.
  void TearDown() override {
    AUTH_SESSION.set(std::nullopt);
    CURRENT_SESSION.set(std::nullopt);
  }
  test_support::HttpPeer backend_;
};

TEST_F(TestPushCall, NeedsAnAccountAndAPairingBeforeAnyRequest) {
  // Each half takes away one precondition while the other holds, so the message tells which check
  // refused.
  AUTH_SESSION.set(std::nullopt);
  auto signed_out = send_test_push(backend_.url());
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), "Sign in first, then try the test push again");
  AUTH_SESSION.set(AuthSession{"jwt-1", "user-1"});
  CURRENT_SESSION.set(std::nullopt);
  auto unpaired = send_test_push(backend_.url());
  ASSERT_FALSE(unpaired.has_value());
  EXPECT_EQ(unpaired.error(), "No paired phone session yet - open the iOS app once first");
  // Both refusals must come before any network traffic, so the server has recorded nothing.
  EXPECT_TRUE(backend_.requests().empty());
}

// Two exchanges on the same path: a delivered push whose sent request is inspected, then a server
// error with an empty body, which is still a report and not a failure.
TEST_F(TestPushCall, ReportsAnyReply) {
  const std::string ok = R"({"status":"ok","receipts":{"r1":{"status":"ok"}}})";
  backend_.script("/functions/v1/desktop-status-notification", {.status = 200, .body = ok});
  auto delivered = send_test_push(backend_.url());
  ASSERT_TRUE(delivered.has_value()) << delivered.error();
  EXPECT_EQ(*delivered, "✅ delivered (receipt ok)  [200 OK]  receipt - " + ok);
  const auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["diagnostic"], true);
  EXPECT_EQ(body["event_type"], "test");
  EXPECT_EQ(body["pc_uuid"], "pc-1");
  EXPECT_EQ(body["user_id"], "user-1");
  // The name comes from the machine running the test, so it is only required not to be empty.
  EXPECT_FALSE(body["device_name"].get<std::string>().empty());
  bool apikey = false;
  // The server stores header names in lower case, so this comparison finds the header however it
  // was written.
  for (const auto& [name, value] : sent[0].headers) apikey = apikey || name == "apikey";
  EXPECT_FALSE(apikey);

  // Scripting the path again replaces its earlier reply.
  backend_.script("/functions/v1/desktop-status-notification", {.status = 500, .body = ""});
  auto raw = send_test_push(backend_.url());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "⚠️ see raw response  [500 Internal Server Error]  receipt - ");
}

TEST_F(TestPushCall, ATimedOutRequestFails) {
  // The answer is held for 1500 ms against a limit of 200 ms, so the client gives up first. The
  // fixture's server finishes that wait before it is destroyed, so the test lasts about as long as
  // the delay.
  backend_.script("/functions/v1/desktop-status-notification", {.body = "late", .delay = 1500ms});
  auto r = send_test_push(backend_.url(), 200ms);
  ASSERT_FALSE(r.has_value());
  // The prefix is added by the push code; the rest is the HTTP layer's own message, which names
  // the full URL.
  EXPECT_EQ(r.error(), "request failed: The request to " + backend_.url() +
                           "/functions/v1/desktop-status-notification timed out.");
}

}  // namespace
}  // namespace hl::support
