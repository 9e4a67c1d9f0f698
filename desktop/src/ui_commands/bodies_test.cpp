/*
 * Runs the window's commands through the dispatcher and checks the answer text, the process-wide
 * globals, config.json and the requests that reached a small HTTP server playing the backend. One
 * environment starts that server, the runtime and the real account steps before the first test;
 * the fixtures then give each test a fresh state and an empty account session. The helper, the
 * mDNS registration and the page are replaced by fakes that record what they are told. Since
 * sessions, transports and environment variables are shared by the whole process, tests here
 * cannot run side by side in one process, and what a test replaces has to be put back.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features.hpp"
#include "crypto/e2e.hpp"
#include "helper_client/feature.hpp"
#include "helper_client/ipc_client.hpp"
#include "lib/account_steps.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "mdns/advertising.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "server/lan_auth.hpp"
#include "state/config.hpp"
#include "testing/files.hpp"
#include "ui_commands/account.hpp"
#include "ui_commands/dispatcher.hpp"
#include "ui_commands/feature.hpp"
#include "ui_commands/start.hpp"
#include "ui_commands/ui_log.hpp"

namespace hl::ui_commands {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The backend's account endpoint and devices table, on 127.0.0.1: the token
// "token-alice" belongs to "alice", "token-expired" is refused by the table.
class FakeBackend {
 public:
  // One request as it arrived, copied into owned strings so that a test can look at it after the
  // connection is gone. A header the client did not send is an empty string here, not an error.
  struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
    std::string apikey;
    std::string prefer;
    std::string body;
  };

  // Port 0 lets the system choose a free port, which url() reads back. The acceptor already
  // listens when the constructor returns, so a client that connects before the thread reaches
  // accept waits in the queue and is not refused.
  FakeBackend() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    // Started in the body and not in the initializer list: stopping_ and mutex_ are declared after
    // thread_, so a thread started there could use them before they exist.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBackend() {
    // The flag goes up before the wake-up connection, so that serve() finds it set when accept
    // returns. In the other order the loop could go back to accept and the join would wait
    // forever.
    stopping_ = true;
    beast::error_code ec;
    // Wake the blocking accept with one last connection of our own.
    tcp::socket s(io_);
    // The error_code overload keeps a failed connect from throwing out of the destructor.
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Hands out a copy taken under the lock, so a test can walk the list while the server thread
  // goes on recording. Each call is a new snapshot, which is why the polling tests call it again
  // in every round.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Drops the recorded requests but not the lookup counts: "token-flaky" keeps its place in its
  // sequence of failures until forget_lookups().
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // Starts the counting afresh, so the next two lookups with "token-flaky" get 503 again and the
  // third is answered.
  void forget_lookups() {
    std::lock_guard lock(mutex_);
    lookups_.clear();
  }

 private:
  // Serves one connection at a time and one request per connection, with blocking calls only, so
  // io_ never has to be run. The socket closes at the end of each round, and the recorded order is
  // the order in which requests were taken up.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(socket, buffer, req, ec);
      // A connection that breaks off before a whole request is read is dropped without being
      // recorded, and the server carries on with the next.
      if (ec) continue;
      Seen s{std::string(req.method_string()), std::string(req.target()), std::string(req[bhttp::field::authorization]),
             std::string(req["apikey"]), std::string(req["Prefer"]), req.body()};
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is written, so a client that has its answer can rely on
        // seen() holding the request. The tests read the list right after a command returns and
        // depend on this.
        seen_.push_back(s);
      }
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "application/json");
      if (s.target == "/auth/v1/user") {
        // "token-flaky" is alice's, after the backend failed twice; "token-down" never gets an answer.
        int asked = 0;
        {
          std::lock_guard lock(mutex_);
          // A token's first lookup creates its entry at 0 and makes it 1, so asked is 1, 2, 3 and
          // so on. "token-flaky" gets 503 at 1 and 2 and alice's account from 3 on. The count is
          // per Authorization value, so other tokens do not use it up.
          asked = ++lookups_[s.authorization];
        }
        // 503 is one of the statuses that count as no answer, so these tokens lead to retries. An
        // unknown token falls through to 401, which is a refusal and is not retried.
        if ((s.authorization == "Bearer token-flaky" && asked <= 2) || s.authorization == "Bearer token-down")
          res.result(bhttp::status::service_unavailable), res.body() = "{}";
        else if (s.authorization == "Bearer token-alice" || s.authorization == "Bearer token-flaky")
          res.body() = R"({"id":"alice","email":"alice@example.test"})";
        else if (s.authorization == "Bearer token-expired")
          res.body() = R"({"id":"alice"})";
        else
          res.result(bhttp::status::unauthorized), res.body() = R"({"msg":"bad jwt"})";
      } else if (s.target == "/rest/v1/devices?on_conflict=device_uuid") {
        // The same token passes the account lookup above and is refused only here, which lets a
        // test separate a failed row from an unconfirmed account.
        if (s.authorization == "Bearer token-expired")
          res.result(bhttp::status::unauthorized), res.body() = R"({"message":"JWT expired"})";
        else
          res.result(bhttp::status::created);
      } else {
        // The offline report of a sign-out ends here too. It gets 404, but it has already been
        // recorded, and the record is what the sign-out tests check.
        res.result(bhttp::status::not_found);
      }
      // Sets the Content-Length from the body, so it has to come after the last change to the
      // body.
      res.prepare_payload();
      bhttp::write(socket, res, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Written by the destructor's thread and read by the server's, outside mutex_, hence atomic.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::map<std::string, int> lookups_;  // account lookups by Authorization, under mutex_
};

FakeBackend* g_backend = nullptr;
// The features whose steps the account's transitions run here.
app::Features* g_features = nullptr;

class BackendEnvironment : public ::testing::Environment {
 public:
  // The order matters: the backend's port is known only once it listens, and the address has to be
  // in the environment before anything looks the settings up. The runtime and the command table
  // follow, as run() needs both.
  void SetUp() override {
    g_backend = new FakeBackend();
    // Read once per process by the settings lookup, so set before any test.
    ::setenv("VITE_SUPABASE_URL", g_backend->url().c_str(), 1);
    ::setenv("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", "test-publishable", 1);
    start_runtime(2, 2);
    register_commands(commands());  // as start-up registers them
    g_features = new app::Features();
    // The steps are bound to g_features, the same object the tests read, so a test can see what a
    // transition did to notification mirroring or to the mirror's stop flag.
    register_account_steps(*app::account_steps(*g_features));
    // Joins the autostart switch to the helper client. LaunchAtLoginFollowsTheEntry waits for the
    // requests that come from it.
    set_autostart_listener(&helper_client::spawn_helper_autostart_thread);
  }
  void TearDown() override {
    delete g_backend;
    g_backend = nullptr;
  }
};
// Initialized before main runs, which is how the environment gets registered without a main of its
// own. googletest takes ownership of the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BackendEnvironment);

// Runs a command through the dispatcher and waits for its answer.
platform::CommandReply run(std::string name, std::string args = "{}") {
  // The reply comes through a callback that may run on another thread, so both sides meet at a
  // promise. It is shared because this function and the callback each hold it. The callback must
  // be called once only: a second set_value would throw.
  auto p = std::make_shared<std::promise<platform::CommandReply>>();
  auto f = p->get_future();
  bool handled = invoke_handler({std::move(name), std::move(args), std::nullopt,
                                 [p](platform::CommandReply r) { p->set_value(std::move(r)); }});
  EXPECT_TRUE(handled);
  // Without this return the get() below would block for good, since no one would fill the promise
  // for a command that was not taken. For a handled command there is no time limit, so one that
  // never answers hangs the test.
  if (!handled) return {false, "not handled"};
  return f.get();
}

// A fresh state with its own config.json, as the dispatcher hands it over.
class WithState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::harborlume_data_dir();
    std::filesystem::create_directories(dir_);
    set_this_pc_uuid("pc-1");
    state_.pc_device_name = "Desk";
    state_.config_file = dir_ / "config.json";
    state_.lan_ip = "192.168.1.20";
    state_.server_port = 5000;
    // Held through a shared pointer, so a test can read from state_ what a command changed in
    // memory, and tell that apart from what reached the file.
    state_.settings = std::make_shared<Global<AppSettings>>(AppSettings{});
    // With the last test's file gone, finding a value in config() proves that this test's command
    // wrote it.
    std::filesystem::remove(state_.config_file);
    // Comes last, so that the state handed over carries everything set above. A test that changes
    // state_ afterwards, such as its config_file, has to hand it over again.
    set_managed_state(state_);
  }

  // Reads the file anew at each call, so it shows what was saved and not what is held in memory.
  json config() { return json::parse(test_support::read_text_file(state_.config_file)); }

  std::filesystem::path dir_;
  AppState state_;
};

// --- log_ui_error ---------------------------------------------------------------------

TEST(UiErrorLine, KeepsOneLineOfAtMost600Characters) {
  std::string ten_controls;
  for (int i = 0; i < 10; ++i) ten_controls += "\x01";
  struct Case {
    std::string message;
    std::string kept;
  };
  // The fourth row is 295 + 10 + 295 = 600 characters, of which the 590 printable ones stay.
  // Control characters are dropped and not replaced by a space, so "a\nb" becomes "ab". U+0085 and
  // U+009F are controls too, while U+00A0, the first character after that range, stays.
  const Case cases[] = {
      {std::string(1000, 'a'), std::string(600, 'a')},
      {"a\nb", "ab"},
      {"a\r\tb\x7f", "ab"},
      {std::string(295, 'x') + ten_controls + std::string(295, 'y'), std::string(295, 'x') + std::string(295, 'y')},
      {"\u0085C1\u009f gone", "C1 gone"},
      {"\u00a0kept \u00e9\u4e2d", "\u00a0kept \u00e9\u4e2d"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_ui_error(c.message), c.kept) << c.message.substr(0, 20);

  // An emoji is one character, and is never cut in half.
  std::string emoji;
  // Each emoji takes 4 bytes in UTF-8, so 601 of them shortened to 600 characters leave 2400
  // bytes. A limit counted in bytes would keep only 150.
  for (int i = 0; i < 601; ++i) emoji += "😀";
  std::string kept = clean_ui_error(emoji);
  EXPECT_EQ(kept.size(), 600u * 4u);
  EXPECT_EQ(ui_error_line("x"), "🧯 UI error: x");
  EXPECT_EQ(ui_error_line(""), "🧯 UI error: ");
  EXPECT_EQ(run("log_ui_error", R"({"message":"boom"})").body, "null");
}

// --- transfer statistics and the secure store ---------------------------------------------

TEST(SmallBodies, AnswerTheirFixedShapes) {
  EXPECT_EQ(run("get_dashboard_stats").body,
            R"({"connected_devices":0,"files_received_today":0,"files_sent_today":0,"total_data_transferred":0})");
  EXPECT_EQ(run("get_transfer_stats").body,
            R"({"failed":0,"files_received":0,"files_sent":0,"total_data":0,"total_transfers":0})");

  // A key that was never stored is answered with null and is not a failure, so a page can ask
  // without checking first.
  EXPECT_EQ(run("secure_get", R"({"key":"sb-session"})").body, "null");
  EXPECT_EQ(run("secure_set", R"({"key":"sb-session","value":"v \"1\""})").body, "null");
  // The answer is JSON text, so the quotes inside the stored value come back escaped and the whole
  // value is quoted.
  EXPECT_EQ(run("secure_get", R"({"key":"sb-session"})").body, R"("v \"1\"")");
  // An empty key is refused. On a failure the body is the plain message, without JSON quotes
  // around it.
  platform::CommandReply bad = run("secure_set", R"({"key":"","value":"v"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, "bad key or value");
  EXPECT_EQ(run("secure_remove", R"({"key":"sb-session"})").body, "null");
  EXPECT_EQ(run("secure_get", R"({"key":"sb-session"})").body, "null");

  EXPECT_EQ(run("secure_set", R"({"key":"sb-session","value":"s"})").body, "null");
  EXPECT_EQ(run("secure_set", R"({"key":"sb-session-user","value":"u"})").body, "null");
  // The list form removes several keys in one command, and a key that was never set does not make
  // it fail.
  EXPECT_EQ(run("forget_session", R"({"keys":["sb-session","sb-session-user","never-set"]})").body, "null");
  EXPECT_EQ(run("secure_get", R"({"key":"sb-session"})").body, "null");
  EXPECT_EQ(run("secure_get", R"({"key":"sb-session-user"})").body, "null");
  // One empty key makes the whole command answer with a failure. "sb-session" is already gone at
  // this point, so the test leaves open whether the good keys of such a list are removed.
  platform::CommandReply bad_key = run("forget_session", R"({"keys":["sb-session",""]})");
  EXPECT_FALSE(bad_key.ok);
  EXPECT_EQ(bad_key.body, "bad key");
}

// --- settings ---------------------------------------------------------------------------------

TEST_F(WithState, UpdateSettingsChangesTheThreeSwitchesOnly) {
  EXPECT_EQ(run("update_settings", R"({"key":"auto_sync_clipboard","value":true})").body, R"({"success":true})");
  json saved = config();
  EXPECT_EQ(saved["settings"]["auto_sync_clipboard"], true);
  // Saving one switch writes the whole configuration, with this PC's id and port, and not just the
  // changed value.
  EXPECT_EQ(saved["pc_uuid"], "pc-1");
  EXPECT_EQ(saved["server_port"], 5000);
  const std::string before = test_support::read_text_file(state_.config_file);
  // "early_access" and "receive_dir" are not among the three switches, "Auto_start" shows that the
  // case of the letters counts, and the empty key is refused like any other unknown one.
  for (std::string key : {"early_access", "receive_dir", "Auto_start", ""}) {
    platform::CommandReply r = run("update_settings", R"({"key":")" + key + R"(","value":true})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "Unknown setting: " + key);
  }
  // Compared as text, so a refused key must leave the file exactly as it was.
  EXPECT_EQ(test_support::read_text_file(state_.config_file), before);
  EXPECT_EQ(run("get_settings").body, R"({"auto_start":false,"auto_sync_clipboard":true,"minimize_to_tray":false})");
}

TEST_F(WithState, UpdateSettingsSaysWhenTheFileCannotBeWritten) {
  // The missing parent folder makes the write fail with "No such file or directory" whoever runs
  // the test, where a read-only file would not stop a privileged user.
  state_.config_file = dir_ / "no-such-folder" / "config.json";
  set_managed_state(state_);
  ::testing::internal::CaptureStderr();
  platform::CommandReply r = run("update_settings", R"({"key":"auto_start","value":true})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A failed save is reported on stderr only. The page still gets success, because the setting has
  // taken effect in memory.
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_TRUE(state_.settings->get().auto_start);  // kept in memory
  EXPECT_EQ(err, "⚠️ Failed to persist settings: No such file or directory (os error 2)\n");
}

TEST_F(WithState, ToggleWithoutAValueFlipsAndComesBack) {
  // A fresh state has the switch off, so the first call without a value turns it on. An explicit
  // null counts as no value and flips it back. An explicit false is taken as it is: off stays off
  // where a flip would have given true.
  EXPECT_EQ(run("toggle_clipboard_sync").body, R"({"enabled":true})");
  EXPECT_EQ(config()["settings"]["auto_sync_clipboard"], true);
  EXPECT_EQ(run("toggle_clipboard_sync", R"({"enabled":null})").body, R"({"enabled":false})");
  EXPECT_EQ(run("toggle_clipboard_sync", R"({"enabled":false})").body, R"({"enabled":false})");
  EXPECT_EQ(config()["settings"]["auto_sync_clipboard"], false);
}

TEST_F(WithState, MinimizeToTraySavesEvenWhenUnchanged) {
  EXPECT_EQ(run("set_minimize_to_tray", R"({"enabled":false})").body, R"({"success":true})");
  // SetUp removed config.json and the switch was off already, so the file can be here only because
  // the unchanged value was saved as well.
  EXPECT_EQ(config()["settings"]["minimize_to_tray"], false);
  EXPECT_EQ(run("set_minimize_to_tray", R"({"enabled":true})").body, R"({"success":true})");
  EXPECT_EQ(config()["settings"]["minimize_to_tray"], true);
  // A config.json that cannot be written: the answer is still success.
  state_.config_file = dir_ / "no-such-folder" / "config.json";
  set_managed_state(state_);
  EXPECT_EQ(run("set_minimize_to_tray", R"({"enabled":false})").body, R"({"success":true})");
  EXPECT_FALSE(state_.settings->get().minimize_to_tray);
}

// A helper on the IPC that takes every request (the configuration among
// them) and tells the test each one; the service stop too.
class HelperRecorder {
 public:
  // Takes the place of the process-wide helper transport for as long as the object lives.
  // on_request sees each request before its answer is returned, and may run on a thread other than
  // the test's, so it has to lock whatever it shares. on_stop may be left out.
  explicit HelperRecorder(std::function<void(const std::string&)> on_request, std::function<void()> on_stop = {}) {
    helper_client::IpcTransport t = helper_client::default_ipc_transport();
    t.present = [] { return helper_client::HelperPort::helper; };
    t.exchange = [on_request](const std::string&, const std::string& request) -> helper_client::IpcReply {
      on_request(request);
      if (request == "caps") return std::string("ok sealed-queue device-cred config-ipc api-power");
      return std::string("ok");
    };
    t.stop_service = [on_stop] {
      if (on_stop) on_stop();
    };
    // The transport is swapped first and the client reset after it, here and in the destructor, so
    // that a client starting afresh meets the transport now in place.
    helper_client::set_ipc_transport_for_testing(std::move(t));
    helper_client::reset_ipc_client_for_testing();
  }
  ~HelperRecorder() {
    helper_client::set_ipc_transport_for_testing(helper_client::default_ipc_transport());
    helper_client::reset_ipc_client_for_testing();
  }
};

TEST_F(WithState, LaunchAtLoginFollowsTheEntry) {
  // The test writes and removes a real launch-at-login entry, so it runs only where the test
  // set-up provides a home folder of its own.
  if (std::getenv("HL_SOURCE_DIR") == nullptr) GTEST_SKIP() << "run through ctest (own home folder)";
  // Declared before the recorder, whose callback holds references to them, so that they outlive it
  // when the test ends.
  std::vector<bool> told;
  std::mutex m;
  std::condition_variable cv;
  // A helper that takes the configuration over its IPC.
  HelperRecorder helper([&](const std::string& request) {
    // Other requests, such as the question for the helper's capabilities, pass by here too and
    // must not be counted.
    if (request != "autostart on" && request != "autostart off") return;
    std::lock_guard lock(m);
    told.push_back(request == "autostart on");
    cv.notify_all();
  });
  (void)platform::disable_launch_at_login();

  // No entry: disabling counts as done.
  EXPECT_EQ(run("disable_autostart").body, R"({"success":true})");
  EXPECT_EQ(config()["settings"]["auto_start"], false);

  EXPECT_EQ(run("enable_autostart").body, R"({"success":true})");
  EXPECT_EQ(platform::launch_at_login_enabled(), true);
  EXPECT_EQ(config()["settings"]["auto_start"], true);
  auto entry = test_support::read_text_file(*platform::autostart_entry_path());
  // The newline in the pattern makes sure that the flag is the last thing on its line.
  EXPECT_NE(entry.find(" --autostart\n"), std::string::npos) << entry;

  // Removed outside the program: only sync_autostart_status notices.
  ASSERT_TRUE(platform::disable_launch_at_login());
  // get_settings answers from memory, so it still says true although the entry is gone.
  // sync_autostart_status looks at the entry and corrects the value in memory.
  EXPECT_EQ(json::parse(run("get_settings").body)["auto_start"], true);
  EXPECT_EQ(run("sync_autostart_status").body, R"({"auto_start":false})");
  EXPECT_EQ(json::parse(run("get_settings").body)["auto_start"], false);
  EXPECT_EQ(config()["settings"]["auto_start"], true);  // memory only until the next save

  // Off and on at once: however the two sends are scheduled, the helper is
  // told twice and ends with the last wish.
  std::unique_lock lock(m);
  // One request is due from disable_autostart and one from enable_autostart. The predicate is
  // checked before waiting, so requests that came in earlier count as well. The lock is held again
  // after the wait, which covers the reads of told below.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return told.size() == 2; }));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back(), true);
}

// --- sign-in state and device key ---------------------------------------------------------

class FakeMdns : public MdnsRegistration {
 public:
  // Counted and not just flagged, so that a second sign-out can be shown to leave the count at 1.
  void shutdown() override { ++shutdowns; }
  int shutdowns = 0;
};

// Plays the page: stored as APP_HANDLE, it keeps each event with its payload. The strings are
// copied, as the views are only good during the call. Tests that read events while something may
// still emit take the same lock.
class Recorder : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(m);
    events.emplace_back(event, payload);
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

class SignIn : public WithState {
 protected:
  void SetUp() override {
    WithState::SetUp();
    g_backend->clear();
    AUTH_SESSION.set(std::nullopt);
    CURRENT_SESSION.set(std::nullopt);
    // A confirmed account is remembered for 300 s by its token, longer than these tests take, so
    // without this an earlier test's lookup would answer for the next one and the backend would
    // see no request.
    ACCOUNT_CHECK_CACHE.set({});
    ACCOUNT_CHECK_TIMES.set({});
    clear_saved_session();
    // The manager's channel, read by the test.
    auto [tx, rx] = ancs::CommandChannel::make({});
    // Puts the test at the receiving end of the channel of the same g_features the transitions
    // work on, so ancs() reads what the account steps send.
    ancs::install_command_sender(g_features->ancs, std::move(tx));
    ancs_rx_ = std::move(rx);
  }
  void TearDown() override {
    g_features->ancs.ANCS_COMMAND_TX.set(nullptr);
    MDNS_STARTER.set({});
    MDNS_ADVERT.set(std::nullopt);
    MDNS_DAEMON.set(nullptr);
    MDNS_ACTIVE.set(false);
    APP_HANDLE.set(nullptr);
    // Each test leaves the program signed out. SetUp does not touch this flag, so a test that
    // depends on being signed in sets it to false itself.
    SIGNED_OUT.set(true);
  }

  // The account is the parameter because it decides whether a hand-over brings the pairing back.
  // The pc_uuid is the one WithState::SetUp gives this PC.
  PairingSession pairing(std::string user) {
    PairingSession s;
    s.user_id = std::move(user);
    s.user_email = "alice@example.test";
    s.device_type = "phone";
    s.device_name = "Alice's iPhone";
    s.phone_uuid = "phone-1";
    s.pc_uuid = "pc-1";
    s.paired_at = 1700000000;
    return s;
  }

  // The commands sent to notification mirroring so far.
  std::vector<ancs::AncsCommandTag> ancs() {
    // Takes what is waiting without blocking and adds it to ancs_, so each call returns the full
    // history since SetUp and not just the new commands. The loop ends at the first result that is
    // not a command.
    for (;;) {
      auto next = ancs_rx_.try_recv();
      auto* command = std::get_if<ancs::AncsCommand>(&next);
      if (!command) return ancs_;
      ancs_.push_back(command->tag);
    }
  }

  ancs::CommandChannel::Receiver ancs_rx_;
  std::vector<ancs::AncsCommandTag> ancs_;
};

TEST_F(SignIn, PublishDeviceKeyUpsertsTheRowOfTheConfirmedAccount) {
  // Saved on disk but not current: CURRENT_SESSION is empty, so finding phone-1 there afterwards
  // shows that the hand-over restored it.
  save_session(pairing("alice"));
  platform::CommandReply r = run("publish_device_key", R"({"jwt":"token-alice","userId":"alice"})");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(AUTH_SESSION.get());
  EXPECT_EQ(AUTH_SESSION.get()->user_id, "alice");
  ASSERT_TRUE(CURRENT_SESSION.get());
  EXPECT_EQ(CURRENT_SESSION.get()->phone_uuid, "phone-1");

  auto seen = g_backend->seen();
  // At least the account lookup and the row. The lookup must be the first request, since nothing
  // may be published for an account that is not confirmed yet.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/auth/v1/user");
  EXPECT_EQ(seen[0].authorization, "Bearer token-alice");
  EXPECT_EQ(seen[0].apikey, "test-publishable");
  const FakeBackend::Seen* upsert = nullptr;
  for (const auto& s : seen)
    if (s.method == "POST") upsert = &s;
  ASSERT_NE(upsert, nullptr);
  EXPECT_EQ(upsert->target, "/rest/v1/devices?on_conflict=device_uuid");
  EXPECT_EQ(upsert->prefer, "resolution=merge-duplicates");
  json row = json::parse(upsert->body);
  EXPECT_EQ(row["user_id"], "alice");
  EXPECT_EQ(row["device_type"], "desktop");
  EXPECT_EQ(row["device_uuid"], "pc-1");
  EXPECT_EQ(row["device_name"], "Desk");
  EXPECT_EQ(row["public_key"], device_public_key_base64());
  // One reading of the clock fills all three time fields, so they match to the last digit.
  EXPECT_EQ(row["last_online"], row["key_updated_at"]);
  EXPECT_EQ(row["last_online"], row["endpoint_updated_at"]);
  // Only the port is fixed by the state. The address is a separate argument of device_row_json, so
  // the test does not tie it to state_.lan_ip.
  std::string lan = row["lan_endpoint"];
  EXPECT_TRUE(lan.ends_with(":5000")) << lan;

  // The account is remembered: a refresh with the same token asks once more only for the row.
  g_backend->clear();
  ASSERT_TRUE(run("publish_device_key", R"({"jwt":"token-alice","userId":"alice"})").ok);
  for (const auto& s : g_backend->seen()) EXPECT_NE(s.target, "/auth/v1/user");
}

TEST_F(SignIn, PairingAttemptsFromTheLanDoNotStopTheWindowsSignIn) {
  // Someone on the network has just used up the lookups allowed for pairing tokens.
  ACCOUNT_CHECK_TIMES.set({{"192.168.1.77", std::vector<std::int64_t>(10, unix_seconds_now())}});
  // SetUp emptied the account cache, so this sign-in needs a real lookup. With a remembered
  // account the test would pass without showing anything about the limit.
  platform::CommandReply r = run("publish_device_key", R"({"jwt":"token-alice","userId":"alice"})");
  ASSERT_TRUE(r.ok) << r.body;
  ASSERT_TRUE(AUTH_SESSION.get());
  EXPECT_EQ(AUTH_SESSION.get()->user_id, "alice");
}

TEST_F(SignIn, PublishDeviceKeyRefusesAnAccountTheTokenIsNotFor) {
  struct Case {
    std::string args;
    std::string error;
  };
  // In the first row the backend confirms the token, but for alice and not for the named account.
  // In the second it answers 401. The two get different messages, and neither is retried.
  const Case cases[] = {
      {R"({"jwt":"token-alice","userId":"mallory"})",
       "The account of this sign-in is not the one named, so this PC was not published."},
      {R"({"jwt":"token-unknown","userId":"alice"})",
       "The backend did not confirm this sign-in, so this PC was not published."},
  };
  // The saved pairing belongs to the account wrongly named in the first row, so accepting that
  // name would show up as a restored CURRENT_SESSION.
  save_session(pairing("mallory"));
  for (const Case& c : cases) {
    platform::CommandReply r = run("publish_device_key", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.error);
    EXPECT_FALSE(AUTH_SESSION.get());
    EXPECT_FALSE(CURRENT_SESSION.get());
  }
  // A refused hand-over must stop before the devices table, so no POST may have gone out for
  // either row.
  for (const auto& s : g_backend->seen()) EXPECT_NE(s.method, "POST");
}

// A backend that does not answer is no refusal: the check is asked again,
// and the hand-over completes (or is refused) once the backend confirms an
// account. Only a confirmed other account refuses.
TEST_F(SignIn, AnUnansweredAccountCheckIsRetriedUntilTheBackendAnswers) {
  set_account_retry_plan_for_testing(std::chrono::milliseconds(10), std::chrono::milliseconds(40),
                                     std::chrono::seconds(30));
  // Both rows use a token that turns out to be alice's. For "mallory" the answer that ends the
  // retries is therefore a refusal, and nothing is installed.
  struct Case {
    const char* user;
    bool installed;  // the token is kept and alice's pairing comes back
  } cases[] = {{"alice", true}, {"mallory", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    g_backend->clear();
    AUTH_SESSION.set(std::nullopt);
    CURRENT_SESSION.set(std::nullopt);
    // Both rows use the same token, so the account confirmed in the first would otherwise be
    // remembered and the second would ask nothing.
    ACCOUNT_CHECK_CACHE.set({});
    save_session(pairing("alice"));
    // The command makes the first lookup itself and fails on its 503. The first retry gets the
    // second 503, and the second retry gets the account, which makes three lookups in all.
    platform::CommandReply r =
        run("publish_device_key", std::string(R"({"jwt":"token-flaky","userId":")") + c.user + R"("})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body,
              "The backend could not be reached to confirm this sign-in; this PC is published as soon as it confirms it.");
    EXPECT_FALSE(AUTH_SESSION.get());  // nothing is kept on an unconfirmed account

    // The third lookup is answered.
    auto lookups = [] {
      int n = 0;
      for (const auto& s : g_backend->seen()) n += s.target == "/auth/v1/user" ? 1 : 0;
      return n;
    };
    auto upserts = [] {
      int n = 0;
      for (const auto& s : g_backend->seen()) n += s.target == "/rest/v1/devices?on_conflict=device_uuid" ? 1 : 0;
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls up to a deadline, as the retries run in the background. The refused row waits for the
    // lookups alone, because no row will be sent that it could wait for.
    while (std::chrono::steady_clock::now() < until && (lookups() < 3 || (c.installed && upserts() < 1)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 100 ms is more than twice the longest wait of 40 ms set above, so a retry that failed to
    // stop would have made a fourth lookup by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more follows
    EXPECT_EQ(lookups(), 3);
    EXPECT_EQ(upserts(), c.installed ? 1 : 0);
    EXPECT_EQ(AUTH_SESSION.get().has_value(), c.installed);
    EXPECT_EQ(CURRENT_SESSION.get().has_value(), c.installed);
    if (c.installed) {
      EXPECT_EQ(AUTH_SESSION.get()->jwt, "token-flaky");
    }
    // The fake answers the next lookups of this token at once.
    g_backend->forget_lookups();
  }
}

TEST_F(SignIn, ANewerSignInOrASignOutEndsTheRetries) {
  set_account_retry_plan_for_testing(std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                     std::chrono::seconds(30));
  // The two events that must end a running series of retries. The ASSERT inside the second leaves
  // only the lambda, so the loop below still goes on to its own checks.
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"signed out", [] { set_signed_out(true); }},
      {"a newer token", [] { ASSERT_TRUE(run("publish_device_key", R"({"jwt":"token-alice","userId":"alice"})").ok); }},
  };
  for (const auto& [name, then] : rows) {
    SCOPED_TRACE(name);
    AUTH_SESSION.set(std::nullopt);
    // This token gets 503 every time, so the command fails and its retries would go on for the
    // full 30 s unless something ends them.
    EXPECT_FALSE(run("publish_device_key", R"({"jwt":"token-down","userId":"alice"})").ok);
    then();
    // The first pause lets a lookup already under way finish before the record is cleared. The
    // second gives a surviving retry, waiting at most 20 ms between lookups, time for several
    // requests, so an empty record means they have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_backend->clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& s : g_backend->seen()) EXPECT_NE(s.authorization, "Bearer token-down");
    // After the sign-out no token is held. After the newer hand-over it must be that one, and not
    // the token whose retries were dropped.
    if (AUTH_SESSION.get()) {
      EXPECT_EQ(AUTH_SESSION.get()->jwt, "token-alice");
    }
  }
}

TEST_F(SignIn, PublishDeviceKeyKeepsTheTokenWhenTheUpsertIsRefused) {
  save_session(pairing("someone-else"));
  platform::CommandReply r = run("publish_device_key", R"({"jwt":"token-expired","userId":"alice"})");
  EXPECT_FALSE(r.ok);
  // The message carries the status and the backend's own body, so the page can show why the row
  // was refused.
  EXPECT_EQ(r.body, R"(HTTP 401 Unauthorized: {"message":"JWT expired"})");
  // The token is kept before the row is sent, so a refused row makes the command fail but does not
  // undo the sign-in.
  ASSERT_TRUE(AUTH_SESSION.get());
  EXPECT_EQ(AUTH_SESSION.get()->jwt, "token-expired");
  EXPECT_FALSE(CURRENT_SESSION.get());  // the saved pairing is another account's
}

TEST_F(SignIn, SignOutAndInRunTheirSteps) {
  auto mdns = std::make_shared<FakeMdns>();
  MDNS_DAEMON.set(mdns);
  MDNS_ACTIVE.set(true);
  // Everything a sign-out has to clear is filled in first: the pairing, the token, the session key
  // and the mDNS registration. A check for an empty global would prove nothing otherwise.
  CURRENT_SESSION.set(pairing("alice"));
  AUTH_SESSION.set(AuthSession{"token-alice", "alice"});
  E2E_SESSION_KEY.set(Key32{});

  // The line about the closed server is said on the change from signed in to signed out, so the
  // flag has to start as false. The second sign-out further down prints nothing for the same
  // reason.
  SIGNED_OUT.set(false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run("set_signed_out", R"({"signedOut":true})").body, "null");
  const std::string first_out = testing::internal::GetCapturedStdout();
  EXPECT_NE(first_out.find("🔒 Signed out - LAN server closed"), std::string::npos) << first_out;
  EXPECT_TRUE(SIGNED_OUT.get());
  EXPECT_FALSE(CURRENT_SESSION.get());
  EXPECT_FALSE(AUTH_SESSION.get());
  EXPECT_FALSE(E2E_SESSION_KEY.get());
  EXPECT_FALSE(MDNS_DAEMON.get());
  EXPECT_FALSE(MDNS_ACTIVE.get());
  EXPECT_TRUE(g_features->mirror.MIRROR_STOP.get());
  EXPECT_EQ(mdns->shutdowns, 1);
  // The pairing was there, so the offline report went out with the token still held.
  bool offline = false;
  // The report needs the access token, so it has to go out before AUTH_SESSION is cleared. The
  // token in the recorded header shows that order.
  for (const auto& s : g_backend->seen())
    if (s.target == "/rest/v1/rpc/mark_device_offline" && s.authorization == "Bearer token-alice") offline = true;
  EXPECT_TRUE(offline);

  // Twice: everything runs again, nothing is left to stop, and the line is
  // not said again.
  testing::internal::CaptureStdout();
  EXPECT_EQ(run("set_signed_out", R"({"signedOut":true})").body, "null");
  const std::string second_out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(second_out.find("Signed out"), std::string::npos) << second_out;
  // The first sign-out let go of the registration, so the second finds none and cannot shut the
  // same one down twice.
  EXPECT_EQ(mdns->shutdowns, 1);

  // Signing in registers mDNS again from the stored advertisement.
  auto again = std::make_shared<FakeMdns>();
  MDNS_ADVERT.set(MdnsAdvert{"192.168.1.20", 5000, "Desk"});
  MDNS_STARTER.set([again](const MdnsAdvert& a) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    // A wrong advertisement makes the start fail, and then the checks below fail too. This is how
    // the test knows that the stored values were passed on.
    if (a.lan_ip != "192.168.1.20" || a.device_name != "Desk") return std::unexpected(std::string("wrong advert"));
    return again;
  });
  EXPECT_EQ(run("set_signed_out", R"({"signedOut":false})").body, "null");
  EXPECT_FALSE(SIGNED_OUT.get());
  EXPECT_TRUE(MDNS_ACTIVE.get());
  EXPECT_EQ(MDNS_DAEMON.get(), again);

  using ancs::AncsCommandTag;
  // Both sign-outs sent a pause, the second one as well, although the program was signed out
  // already. The sign-in then sent the resume.
  EXPECT_EQ(ancs(), (std::vector<AncsCommandTag>{AncsCommandTag::pause, AncsCommandTag::pause, AncsCommandTag::resume}));
}

// A page that found no session as it started signs the program out only
// while none is stored under the keys it names: one stored since is a
// sign-in from outside the page, which stays.
TEST_F(SignIn, APageStartSignsOutOnlyWhileNoSessionIsStored) {
  struct Row {
    const char* name;
    const char* args;
    bool stored;
    bool signed_out_after;
  } rows[] = {
      {"nothing stored", R"({"signedOut":true,"unlessStored":["sb-start"]})", false, true},
      {"a session stored since", R"({"signedOut":true,"unlessStored":["sb-start"]})", true, false},
      {"no keys named", R"({"signedOut":true})", true, true},
      {"an empty key", R"({"signedOut":true,"unlessStored":[""]})", true, true},
      {"signing in", R"({"signedOut":false,"unlessStored":["sb-start"]})", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row begins signed in and with nothing stored, so neither the flag nor the key can be
    // left over from the row before.
    SIGNED_OUT.set(false);
    ASSERT_EQ(run("secure_remove", R"({"key":"sb-start"})").body, "null");
    if (row.stored) {
      ASSERT_EQ(run("secure_set", R"({"key":"sb-start","value":"s"})").body, "null");
    }
    EXPECT_EQ(run("set_signed_out", row.args).body, "null");
    // A stored session holds back a sign-out only if its key is named: with no key, or with an
    // empty one, the program signs out although "sb-start" is stored. The last row shows that the
    // keys do not turn a sign-in round.
    EXPECT_EQ(SIGNED_OUT.get(), row.signed_out_after);
  }
  // The store outlives the fixture, so the key is removed for the tests that follow.
  EXPECT_EQ(run("secure_remove", R"({"key":"sb-start"})").body, "null");
}

// Without a responder, each sign-in tries mDNS again; the failure is said
// once, not at every sign-in.
TEST_F(SignIn, AnMdnsFailureIsSaidOnceOverSignIns) {
  MDNS_ACTIVE.set(false);
  MDNS_ADVERT.set(MdnsAdvert{"192.168.1.20", 5000, "Desk"});
  MDNS_STARTER.set([](const MdnsAdvert&) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    return std::unexpected(std::string("No mDNS daemon is reachable."));
  });
  testing::internal::CaptureStderr();
  // Each round is a full sign-out and sign-in, so the failing starter is due three times while the
  // message may appear once.
  for (int i = 0; i < 3; ++i) {
    set_signed_out(true);
    set_signed_out(false);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  // Counts the matches, starting each search one character after the last one found.
  for (std::size_t at = err.find("mDNS restart failed"); at != std::string::npos; at = err.find("mDNS restart failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  MDNS_STARTER.set(nullptr);
  MDNS_ADVERT.set(std::nullopt);
}

// Signing out marks this PC offline, with its own id, whether or not a phone
// is paired, and whatever id a saved pairing carries.
TEST_F(SignIn, SignOutMarksThisPcOfflineEveryTime) {
  // The second field is what the pairing claims this PC's id to be. "pc-old" differs from the
  // "pc-1" set in SetUp, so it shows which of the two the report uses.
  struct Row {
    const char* name;
    std::optional<std::string> pairing_pc;  // the pc_uuid the current pairing carries; none: no pairing
  } rows[] = {{"no pairing", std::nullopt}, {"paired", "pc-1"}, {"a pairing that names another id", "pc-old"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_backend->clear();
    // Set again for each row, because the sign-out at the end of the row before cleared the token
    // and no report can carry it without one.
    AUTH_SESSION.set(AuthSession{"token-alice", "alice"});
    if (row.pairing_pc) {
      PairingSession s = pairing("alice");
      s.pc_uuid = *row.pairing_pc;
      CURRENT_SESSION.set(s);
    }
    set_signed_out(true);
    std::vector<std::string> offline;
    for (const auto& seen : g_backend->seen())
      if (seen.target == "/rest/v1/rpc/mark_device_offline" && seen.authorization == "Bearer token-alice")
        offline.push_back(seen.body);
    // Comparing the whole list checks the number as well as the content: exactly one report for
    // each sign-out, with "pc-1" even where the pairing says "pc-old".
    EXPECT_EQ(offline, std::vector<std::string>{R"({"p_device_uuid":"pc-1"})"});
  }
}

TEST_F(SignIn, AFailedMdnsRestartLeavesAdvertisingOff) {
  MDNS_ADVERT.set(MdnsAdvert{"192.168.1.20", 5000, "Desk"});
  MDNS_STARTER.set([](const MdnsAdvert&) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    return std::unexpected(std::string("daemon not running"));
  });
  // set_signed_out returns nothing, so a failed start shows only in the globals: neither the flag
  // nor the registration may be set.
  set_signed_out(false);
  EXPECT_FALSE(MDNS_ACTIVE.get());
  EXPECT_FALSE(MDNS_DAEMON.get());
}

TEST_F(SignIn, UnpairForgetsThePairingAndKeepsTheAccount) {
  save_session(pairing("alice"));
  // The pairing is put in both places, on disk and in memory. Clearing only one would bring the
  // phone back at the next hand-over or keep it until the program ends.
  CURRENT_SESSION.set(pairing("alice"));
  LAST_PHONE_HEARTBEAT.set(1700000000);
  AUTH_SESSION.set(AuthSession{"token-alice", "alice"});
  PHONE_PROVEN_ADDRESS.set("192.168.1.20");
  EXPECT_EQ(unpair_phone("phone-1"), R"({"success":true})");
  EXPECT_FALSE(CURRENT_SESSION.get());
  EXPECT_FALSE(PHONE_PROVEN_ADDRESS.get()) << "an unpaired phone's address keeps no share and no data-port range";
  EXPECT_FALSE(LAST_PHONE_HEARTBEAT.get());
  EXPECT_FALSE(load_saved_session());
  EXPECT_TRUE(AUTH_SESSION.get());
  // Unpairing sends forget, where a sign-out sends pause and can be followed by a resume.
  EXPECT_EQ(ancs(), (std::vector<ancs::AncsCommandTag>{ancs::AncsCommandTag::forget}));
}

// The helper must not keep working with the session key of a pairing that
// ended or an account that left ("account_deleted" signs out too).
TEST_F(SignIn, UnpairAndSignOutForgetTheHelperQueueKey) {
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"unpair", [] { unpair_phone("phone-1"); }},
      {"sign-out", [] { set_signed_out(true); }},
  };
  for (const auto& [name, end] : rows) {
    SCOPED_TRACE(name);
    // Set again for each row, as the row before ended the pairing and dropped the key.
    CURRENT_SESSION.set(pairing("alice"));
    Key32 key{};
    key[0] = 7;
    HELPER_QUEUE_KEY.set(key);
    end();
    EXPECT_FALSE(HELPER_QUEUE_KEY.get());
  }
}

TEST_F(SignIn, AccountDeletedCleansTheHelperThenTellsThePage) {
  std::vector<std::string> steps;
  std::mutex m;
  auto page = std::make_shared<Recorder>();
  HelperRecorder helper(
      [&](const std::string& request) {
        // The question for capabilities may come at any point and is no step of the clean-up.
        if (request == "caps") return;
        std::lock_guard lock(m);
        steps.push_back(request);
      },
      [&] {
        std::lock_guard lock(m);
        steps.push_back("<stop service>");
        // Taken while m is held. The reverse order is used nowhere in this test, so the two locks
        // cannot block each other.
        std::lock_guard seen(page->m);
        // Holds in both runs: in the first there is no page to tell, and in the second the event
        // must wait until the service has been stopped.
        EXPECT_TRUE(page->events.empty()) << "the page was told before the helper was cleaned";
      });
  account_deleted_task();  // no handle yet: nothing to tell
  APP_HANDLE.set(page);
  account_deleted_task();
  // Each time the configuration forgotten, then what the helper holds wiped
  // and its service stopped (in this order; a clear an earlier test's
  // sign-out left running may come between).
  const std::vector<std::string> clean = {"config-clear", "config-clear", "qkey-clear", "cred-clear", "<stop service>"};
  std::vector<std::string> twice = clean;
  twice.insert(twice.end(), clean.begin(), clean.end());
  std::lock_guard lock(m);
  // Looks for the expected steps as an ordered subsequence: at only moves forward, so other
  // requests may stand in between but none may be missing or out of place.
  auto at = steps.begin();
  for (const std::string& step : twice) {
    at = std::find(at, steps.end(), step);
    ASSERT_NE(at, steps.end()) << "missing " << step << " in order";
    // Steps past the match, so that the two "config-clear" entries in a row need two separate
    // requests.
    ++at;
  }
  // The search above would overlook surplus stops, so the number is checked on its own: one for
  // each run.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "<stop service>"), 2);
  // Two runs but one event, as only the second had a page to tell.
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0], (std::pair<std::string, std::string>{"hl:account-deleted", "null"}));
}

TEST_F(SignIn, ForgetDeletedAccountSaysSoThenRunsItsTransitionsInOrder) {
  // Static, so that the lambdas below can use it without capturing anything. It therefore lives on
  // when the test is repeated in one process, which is why it is cleared first.
  static std::vector<std::string> ran;
  ran.clear();
  using enum AccountTransition;
  // Replaces the real steps with one for each transition, listed in the reverse of the expected
  // order. The result can then come only from the order in which the command runs its transitions,
  // and not from the order of registration.
  register_account_steps({
      {account_deleted, "deleted", [](TransitionRun&) { ran.push_back("account_deleted"); }},
      {unpair, "unpair", [](TransitionRun&) { ran.push_back("unpair"); }},
      {sign_out, "sign_out", [](TransitionRun&) { ran.push_back("sign_out"); }},
  });
  testing::internal::CaptureStdout();
  const platform::CommandReply reply = run("forget_deleted_account");
  const std::string printed = testing::internal::GetCapturedStdout();
  // The real steps go back before the first check, since the tests that follow run their
  // transitions through them.
  register_account_steps(*app::account_steps(*g_features));
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(printed, "🗑️ Account deleted - signing out and forgetting the phone\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"sign_out", "unpair", "account_deleted"}));
}

// A sign-in from outside the window (the bridge tool) is told to every page,
// so that a page signed out takes it rather than signing the program out again.
TEST_F(SignIn, SigningInTellsEveryPageAndSigningOutDoesNot) {
  auto page = std::make_shared<Recorder>();
  APP_HANDLE.set(page);
  // The sign-out comes first and must leave the record empty, so the single event found later can
  // only be from the sign-in.
  EXPECT_EQ(run("set_signed_out", R"({"signedOut":true})").body, "null");
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(run("set_signed_out", R"({"signedOut":false})").body, "null");
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0], (std::pair<std::string, std::string>{"hl:signed-in", "null"}));
}

TEST_F(WithState, ThePageBridgeCarriesCommandsAndBecomesTheAppHandle) {
  start_page_bridge(state_);
  auto handle = APP_HANDLE.get();
  ASSERT_TRUE(handle);
  // The cast gives access to the port, token and file name, which the general handle does not
  // offer here. The raw pointer is good for as long as handle keeps the object alive.
  auto* bridge = dynamic_cast<platform::PageBridge*>(handle.get());
  ASSERT_NE(bridge, nullptr);
  const std::filesystem::path info = bridge->info_file();
  EXPECT_EQ(info, platform::harborlume_data_dir() / "page-bridge.json");
  EXPECT_EQ(json::parse(test_support::read_text_file(info))["token"], bridge->token());

  // Sends one command over a connection of its own and returns the whole response. Connection
  // errors throw and so fail the test. An empty token leaves the Authorization header out
  // altogether, where an empty bearer value would be a different case.
  auto post = [&](const std::string& token, const std::string& body) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge->port()));
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/invoke", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return res;
  };
  // The answer repeats the caller's id, which lets a page match it to its request. The command's
  // JSON is placed in the answer as it is, not as a quoted string.
  auto ok = post(bridge->token(), R"({"id":7,"cmd":"get_transfer_stats"})");
  EXPECT_EQ(ok.body(),
            R"({"id":7,"ok":true,"result":{"failed":0,"files_received":0,"files_sent":0,"total_data":0,"total_transfers":0}})");
  // An unknown command is still a well-formed call, so it is answered in the body with ok false.
  // The missing token below is turned away at the HTTP level with 401.
  EXPECT_EQ(post(bridge->token(), R"({"id":8,"cmd":"no_such_command"})").body(),
            R"({"id":8,"ok":false,"error":"Command no_such_command not found"})");
  EXPECT_EQ(post("", R"({"id":9,"cmd":"get_transfer_stats"})").result_int(), 401);

  stop_page_bridge();
  // Stopping has to undo both traces of the bridge, the global handle and the file that carries
  // its token. The local handle still holds the object, and info is a copy of the path.
  EXPECT_FALSE(APP_HANDLE.get());
  EXPECT_FALSE(std::filesystem::exists(info));
}

TEST(DeviceRow, KeysInOrderAndTimeInRfc3339) {
  set_this_pc_uuid("pc-1");
  AppState state;
  state.pc_device_name = "Desk";
  state.server_port = 5001;
  EXPECT_EQ(device_row_json("u", state, "10.0.0.2", "KEY=", "T"),
            R"({"user_id":"u","device_type":"desktop","device_uuid":"pc-1","device_name":"Desk",)"
            R"("lan_endpoint":"10.0.0.2:5001","last_online":"T","endpoint_updated_at":"T","public_key":"KEY=",)"
            R"("key_updated_at":"T"})");
  std::string now = rfc3339_now();
  // 19 characters up to the seconds, the point, 9 digits and 6 for the offset make 35, so the
  // fraction must always have all nine digits. Index 10 is then the "T" and index 19 the point.
  ASSERT_EQ(now.size(), 35u) << now;  // 2026-12-15T20:50:01.123456789+00:00
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_TRUE(now.ends_with("+00:00"));
}

}  // namespace
}  // namespace hl::ui_commands
