/*
 * Exercises the sync passes against a scripted helper, a hand-driven clock and a loopback backend.
 * The fixture swaps the IPC transport for a lambda that logs each request and replies through the
 * answer function, so tests steer the helper by changing answer and reachable, and move time by
 * adding to now_. Passes run on the test's own thread, so their effects can be checked as soon as
 * pass() returns. The last test replaces that lambda with real round trips to a socket that gives
 * no proof of being the helper.
 */
#include "helper_client/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "core/ipc_proof.hpp"
#include "helper_client/ipc_client.hpp"
#include "ipc_token/ipc_token.hpp"
#include "helper_client/setup.hpp"
#include "lib/globals.hpp"
#include "testing/files.hpp"
#include "testing/settings_backend.hpp"

namespace hl::helper_client {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This installation's token, as the program keeps it in its data folder.
const std::string& kInstall() {
  static const std::string token = helper_ipc_token();
  return token;
}
const Key32 kKeyK{1, 2, 3};
const Key32 kKeyL{9, 9, 9};

// The backend, a loopback server whose address the settings hold.
test_support::HttpPeer* g_backend = nullptr;
// Registered during static initialisation, so googletest sets the environment up before the first
// test; the fixture relies on g_backend pointing to a running server by then.
const auto* const kBackendEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::SettingsBackendEnvironment(&g_backend));
constexpr const char* kRegisterPath = "/rest/v1/rpc/register_helper_credential";

// The helper, the clock and the backend of one sync test.
class SyncTest : public ::testing::Test {
 protected:
  // The records under test are process-wide globals, so each test starts by emptying them, along
  // with the session, the account and the helper's data folder; otherwise one test's pairing or
  // helper.json would leak into the next.
  void SetUp() override {
    IpcTransport t;
    t.now = [this] { return now_; };
    t.present = [] { return HelperPort::helper; };
    t.exchange = [this](const std::string& token, const std::string& request) -> IpcReply {
      // A wrong token is turned away before the request is logged, so what stands in sent came
      // with this installation's token.
      if (token != kInstall()) return "denied";
      // Logged before the reachable check, so requests that go unanswered are counted too.
      sent.push_back(request);
      if (!reachable) return std::unexpected(NoReply::unanswered);
      auto reply = answer(request);
      if (!reply) return std::unexpected(NoReply::unanswered);
      return *reply;
    };
    t.stop_service = [] {};
    set_ipc_transport_for_testing(std::move(t));
    reset_ipc_client_for_testing();
    reset_helper_sync_for_testing();
    deps_.now = [this] { return now_; };
    // The handler captures this fixture, which is why TearDown has to take it off the shared
    // backend before the fixture is destroyed.
    g_backend->handle(kRegisterPath, [this](const test_support::PeerRequest& r) {
      const auto body = nlohmann::json::parse(r.body);
      registrations.push_back(body.value("p_pc_uuid", "?") + " " + body.value("p_secret_hash", "?"));
      return registration_reply;
    });
    E2E_SESSION_KEY.set(std::nullopt);
    HELPER_QUEUE_KEY.set(std::nullopt);
    CURRENT_SESSION.set(std::nullopt);
    AUTH_SESSION.set(std::nullopt);
    std::error_code ec;
    fs::remove_all(helper_data_dir(), ec);
  }
  void TearDown() override {
    g_backend->handle(kRegisterPath, {});
    set_ipc_transport_for_testing(default_ipc_transport());
    reset_ipc_client_for_testing();
    reset_helper_sync_for_testing();
  }
  bool pass() { return helper_sync_pass(deps_); }
  // Equal keys let the queue key go out; different ones model a new pairing for which no queue key
  // has arrived yet.
  void paired_with(const Key32& session_key, const Key32& token_key) {
    E2E_SESSION_KEY.set(session_key);
    HELPER_QUEUE_KEY.set(token_key);
    CURRENT_SESSION.set(PairingSession{.user_id = "u-1", .phone_uuid = "phone-1", .pc_uuid = "pc-1"});
  }
  void signed_in() { AUTH_SESSION.set(AuthSession{.jwt = "jwt", .user_id = "u-1"}); }
  std::size_t count(const std::string& request) const { return std::count(sent.begin(), sent.end(), request); }

  // Time stands still unless a test adds to now_, so the limits can be hit to the second.
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(100));
  SyncDeps deps_;
  bool reachable = true;
  std::vector<std::string> sent;
  std::vector<std::string> registrations;  // "pc digest" as the backend got them
  test_support::PeerReply registration_reply{.status = 200, .body = "null"};
  // By default the helper has every capability the sync asks about and gives a well-formed digest
  // of 64 hex digits.
  std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string& r) -> std::optional<std::string> {
    if (r == "caps") return "ok sealed-queue device-cred config-ipc api-power";
    if (r.starts_with("cred-hash ")) return "ok " + std::string(64, 'a');
    return "ok";
  };
};

// All three steps have something to do here, so the two bare pings show that a failed ping stops
// the pass before them.
TEST_F(SyncTest, AnUnreachableHelperGetsOnlyPings) {
  reachable = false;
  paired_with(kKeyK, kKeyK);
  signed_in();
  set_helper_sync_pc("pc-1");
  EXPECT_FALSE(pass());
  EXPECT_FALSE(pass());
  EXPECT_EQ(sent, (std::vector<std::string>{"ping", "ping"}));
}

// The first call fails without sending the configuration, since the capability query itself gets
// no answer. The two counted sends are the refused one in the first pass and the accepted one in
// the second.
TEST_F(SyncTest, PendingConfigurationIsDeliveredOnceConfirmed) {
  reachable = false;
  EXPECT_FALSE(send_helper_config(R"({"pc_uuid":"pc-1"})"));
  EXPECT_EQ(pending_helper_config(), PendingConfig{Pending{R"({"pc_uuid":"pc-1"})"}});
  reachable = true;
  answer = [](const std::string& r) -> std::optional<std::string> { return r == "caps" ? "ok config-ipc" : r.starts_with("config ") ? "err" : "ok"; };
  pass();
  EXPECT_EQ(pending_helper_config(), PendingConfig{Pending{R"({"pc_uuid":"pc-1"})"}}) << "refused: offered again";
  answer = [](const std::string& r) -> std::optional<std::string> { return r == "caps" ? "ok config-ipc" : "ok"; };
  pass();
  EXPECT_EQ(pending_helper_config(), PendingConfig{InSync{}});
  EXPECT_EQ(count(R"(config {"pc_uuid":"pc-1"})"), 2u);
}

// Replays a race on one thread: the reply to "first" is produced only after "second" has been
// queued from inside the exchange. The "ok" belongs to "first", so it must not clear the slot.
TEST_F(SyncTest, AConfigurationQueuedDuringTheSendStaysPending) {
  send_helper_config("first");  // taken at once
  reachable = false;
  send_helper_config("first");
  reachable = true;
  answer = [this](const std::string& r) -> std::optional<std::string> {
    if (r == "caps") return "ok config-ipc";
    if (r == "config first") {
      // Turning the helper off for the nested call makes it fail, so "second" is left pending
      // instead of being delivered on the spot.
      reachable = false;
      send_helper_config("second");  // the window's command, meanwhile
      reachable = true;
      return "ok";
    }
    return "ok";
  };
  pass();
  EXPECT_EQ(pending_helper_config(), PendingConfig{Pending{"second"}});
}

// The helper answers "err" to the clear and the slot still becomes InSync, unlike a configuration,
// which needs "ok".
TEST_F(SyncTest, AClearIsSentOnceTheHelperAnswers) {
  reachable = false;
  request_helper_config_clear();
  EXPECT_EQ(pending_helper_config(), PendingConfig{ClearPending{}});
  reachable = true;
  answer = [](const std::string& r) -> std::optional<std::string> { return r == "config-clear" ? "err" : "ok"; };
  pass();
  EXPECT_EQ(pending_helper_config(), PendingConfig{InSync{}}) << "any reply counts";
  EXPECT_EQ(count("config-clear"), 2u) << "the first went unanswered";
}

TEST_F(SyncTest, QueueKeyFollowsTheSessionKey) {
  paired_with(kKeyK, kKeyK);
  pass();
  ASSERT_EQ(sent.size(), 3u);  // ping, caps, qkey
  ASSERT_TRUE(sent[2].starts_with("qkey pc-1 ")) << sent[2];
  // The prefix "qkey pc-1 " is 10 characters long, so substr(10) leaves just the sealed key.
  EXPECT_EQ(open_ipc_queue_key(ipc_token_key(kInstall()), "pc-1", sent[2].substr(10)), kKeyK) << "sealed under the token's key";
  EXPECT_EQ(sent[2].find(base64_encode(ByteView(kKeyK.data(), kKeyK.size()))), std::string::npos) << "never in clear";
  // At 1,799 s the record is still younger than kQueueKeyResend; one second later the age equals
  // the limit, the strict comparison fails and the key is sent again.
  now_ += 1799s;
  pass();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.starts_with("qkey "); }), 1)
      << "quiet for 1,800 s";
  now_ += 1s;
  pass();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.starts_with("qkey "); }), 2);
  // A new pairing with key L: nothing until a request sealed with L arrives.
  sent.clear();
  paired_with(kKeyL, kKeyK);
  // 2,000 s is past the resend limit, so the silence can only come from the two keys being
  // different.
  now_ += 2000s;
  pass();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.starts_with("qkey "); }), 0);
}

// The signed-out pass returns before it stamps the time of asking, so the signed-in pass can
// register straight away although the clock has not moved.
TEST_F(SyncTest, CredentialIsRegisteredAndRecheckedQuietly) {
  set_helper_sync_pc("pc-1");
  pass();
  EXPECT_TRUE(registrations.empty()) << "signed out";
  signed_in();
  pass();
  ASSERT_EQ(registrations, std::vector<std::string>{"pc-1 " + std::string(64, 'a')});
  now_ += 40min;
  pass();
  EXPECT_EQ(registrations.size(), 1u) << "the same digest: only the record's time is renewed";
  EXPECT_EQ(count("cred-hash pc-1"), 2u);
  // This is 69 minutes after the registration but only 29 after the renewal, so the 30-minute
  // recheck is not due yet.
  now_ += 29min;
  pass();
  EXPECT_EQ(count("cred-hash pc-1"), 2u) << "renewed 29 min ago";
}

// The timeline is 0 s for a digest one digit short, 59 s quiet, 60 s for a good digest refused
// with 401, 90 s quiet, and 120 s for a backend that hangs up. Failures on the helper's side and
// on the backend's side share the same spacing.
TEST_F(SyncTest, BadDigestsAndRefusedRegistrationsWaitSixtySeconds) {
  signed_in();
  set_helper_sync_pc("pc-1");
  answer = [](const std::string& r) -> std::optional<std::string> {
    if (r == "caps") return "ok device-cred";
    return r.starts_with("cred-hash") ? "ok " + std::string(63, 'b') : "ok";
  };
  pass();
  now_ += 59s;
  pass();
  EXPECT_EQ(count("cred-hash pc-1"), 1u);
  EXPECT_TRUE(registrations.empty());
  answer = [](const std::string& r) -> std::optional<std::string> {
    if (r == "caps") return "ok device-cred";
    return r.starts_with("cred-hash") ? "ok " + std::string(64, 'c') : "ok";
  };
  registration_reply = {.status = 401, .body = "{}"};
  now_ += 1s;
  ::testing::internal::CaptureStderr();
  pass();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "⚠️ helper credential not registered: HTTP 401\n");
  now_ += 30s;
  pass();
  EXPECT_EQ(registrations.size(), 1u) << "retried 60 s later at the earliest";
  now_ += 30s;
  registration_reply = {.hang_up = true};  // a backend that is down
  ::testing::internal::CaptureStderr();
  pass();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Only the start is compared, because the rest of the message is libcurl's own wording.
  EXPECT_TRUE(printed.starts_with("⚠️ helper credential not registered: The request to " + g_backend->url(kRegisterPath) +
                                  " failed: "))
      << printed;
}

// Follows helper.json through its life: written when IPC fails, edited by the autostart switch,
// removed once the helper takes the configuration.
TEST_F(SyncTest, TheWindowsStepsFallBackToTheFile) {
  reachable = false;
  const nlohmann::json config{{"auto_start", false}, {"pc_uuid", "pc-1"}, {"user_id", "u"}};
  ASSERT_TRUE(deliver_helper_config(config));
  EXPECT_EQ(test_support::read_text_file(helper_data_dir() / "helper.json"), config.dump(2));
  // Called directly instead of on a thread, so the file can be read right after it returns.
  helper_autostart_thread(true);
  EXPECT_EQ(nlohmann::json::parse(test_support::read_text_file(helper_data_dir() / "helper.json"))["auto_start"], true);
  reachable = true;
  answer = [](const std::string& r) -> std::optional<std::string> { return r == "caps" ? "ok config-ipc" : "ok"; };
  ASSERT_TRUE(deliver_helper_config(config));
  EXPECT_FALSE(fs::exists(helper_data_dir() / "helper.json")) << "taken over IPC: the file goes";
  // The earlier delivery has already removed the file, so this covers withdrawing when there is
  // nothing to delete.
  EXPECT_TRUE(withdraw_helper_config()) << "no file is success";
  EXPECT_EQ(pending_helper_config(), PendingConfig{InSync{}});
}

// The autostart switch edits an existing file but does not create one; with no file to read it
// returns early.
TEST_F(SyncTest, AutostartWithNeitherHelperNorFileChangesNothing) {
  reachable = false;
  helper_autostart_thread(true);
  EXPECT_FALSE(fs::exists(helper_data_dir() / "helper.json"));
}

// A program at the helper's port that greets like the helper and answers every
// line "ok", with no proof, keeping what it is sent.
class UnprovenHelperPort {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. One thread serves one
  // connection at a time, which is enough because the round trips come one after another.
  UnprovenHelperPort() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = acceptor_.accept(ec);
        // accept blocks, so the flag is looked at only once a connection arrives; the destructor
        // makes one for that purpose.
        if (ec || stopping_) return;
        boost::asio::write(s, boost::asio::buffer("challenge " + std::string(64, '3') + "\n"), ec);
        std::string line;
        boost::asio::read_until(s, boost::asio::dynamic_buffer(line), '\n', ec);
        {
          // The server thread writes the lines while the test's thread reads them through
          // all_lines, so both take the mutex.
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        boost::asio::write(s, boost::asio::buffer(std::string("ok\n")), ec);
      }
    });
  }
  // The order matters: the flag is set first, then the connection wakes accept, then the thread is
  // joined. Joining without the wake-up would hang, and destroying a thread that is still joinable
  // ends the program.
  ~UnprovenHelperPort() {
    stopping_ = true;
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string all_lines() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(SyncTest, AProgramAtThePortThatProvesNothingIsToldNothingAndDoesNothing) {
  UnprovenHelperPort fake;
  IpcTransport t = default_ipc_transport();
  t.now = [this] { return now_; };
  t.present = [] { return HelperPort::helper; };  // the service runs; the port is held by this account
  // Uses the real round trip, with only the port changed, so the greeting and proof are handled by
  // the program's own client code.
  t.exchange = [&fake](const std::string& token, const std::string& request) {
    return helper_ipc_roundtrip(token, request, fake.port());
  };
  set_ipc_transport_for_testing(t);
  reset_ipc_client_for_testing();
  paired_with(kKeyK, kKeyK);
  signed_in();
  set_helper_sync_pc("pc-1");

  EXPECT_FALSE(send_helper_config(R"({"pc_uuid":"pc-1","user_id":"u-1"})")) << "not taken";
  EXPECT_FALSE(pass()) << "its ping counts for nothing";
  EXPECT_FALSE(helper_power_request("shutdown")) << "so the program runs it itself";
  EXPECT_FALSE(helper_takes_commands());
  const std::string seen = fake.all_lines();
  // The ping did arrive, which shows that the absences checked below are not due to a connection
  // that never came about.
  EXPECT_NE(seen.find(" ping\n"), std::string::npos) << seen;
  for (const char* word : {" config ", " qkey", " cred-hash", " shutdown"})
    EXPECT_EQ(seen.find(word), std::string::npos) << word << " reached it: " << seen;
  EXPECT_EQ(seen.find("u-1"), std::string::npos) << "no configuration";
  EXPECT_EQ(seen.find(base64_encode(ByteView(kKeyK.data(), kKeyK.size()))), std::string::npos) << "no key";
  EXPECT_EQ(seen.find(kInstall()), std::string::npos) << "no token";
  EXPECT_TRUE(registrations.empty()) << "no credential of its own registered";
  // The "ok" lines without proof do not count as acceptance, so the configuration is still waiting
  // for a real helper.
  EXPECT_EQ(pending_helper_config(), PendingConfig{Pending{R"({"pc_uuid":"pc-1","user_id":"u-1"})"}});
}

}  // namespace
}  // namespace hl::helper_client
