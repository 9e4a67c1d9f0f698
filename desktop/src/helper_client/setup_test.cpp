#include "helper_client/setup.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/encoding.hpp"
#include "core/ipc_proof.hpp"
#include "helper_client/ipc_client.hpp"
#include "helper_client/service_control.hpp"
#include "helper_client/sync.hpp"
#include "ipc_token/ipc_token.hpp"
#include "platform/service_manager.hpp"
#include "platform/testing/accounts.hpp"
#include "testing/files.hpp"

namespace hl::helper_client {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = platform::ElevatedOutcome::Kind;

// The helper this test installs listens on a free port of its own (never
// 52999) and reaches no backend; the settings are read once, so they are set
// before anything runs. The port is below the kernel's ephemeral range: one
// the kernel handed out could be taken meanwhile as the local end of another
// test's connection, and the helper would never listen.
std::uint16_t free_port_below_ephemeral_range() {
  boost::asio::io_context io;
  for (unsigned n = static_cast<unsigned>(::getpid());; n = n * 1103515245u + 12345u) {
    const auto port = static_cast<std::uint16_t>(20'000 + (n >> 8) % 12'000);
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

const bool kEnvironment = [] {
  ::setenv("HL_HELPER_IPC_PORT", std::to_string(free_port_below_ephemeral_range()).c_str(), 1);
  ::setenv("HL_HELPER_API_BASE", "http://127.0.0.1:1", 1);
  return true;
}();

TEST(SetupOutcome, EveryOutcomeHasItsSentence) {
  const std::string reinstall = "Reinstall Harborlume from harborlume.app.";
  const struct {
    platform::ElevatedOutcome outcome;
    std::optional<std::string> text;
  } cases[] = {
      {{Kind::exited, 0, ""}, std::nullopt},
      {{Kind::exited, 3, ""}, "Couldn't copy the helper into Program Files. Press Repair to try again."},
      {{Kind::exited, 4, ""}, "The helper copy didn't match this version, so it wasn't installed. " + reinstall},
      {{Kind::exited, 5, ""}, "Windows wouldn't register or start the helper service. Press Repair to try again."},
      {{Kind::exited, 6, ""}, "Windows wouldn't register or start the helper service. Press Repair to try again."},
      {{Kind::exited, 1, ""}, "Something stopped the helper setup (code 1). If your antivirus blocked it, allow Harborlume there and press Repair."},
      {{Kind::exited, 2, ""}, "Something stopped the helper setup (code 2). If your antivirus blocked it, allow Harborlume there and press Repair."},
      {{Kind::exited, 3221225477u, ""},
       "Something stopped the helper setup (code 3221225477). If your antivirus blocked it, allow Harborlume there and press Repair."},
      {{Kind::cancelled, 0, ""}, "The Windows admin prompt was declined, so the helper wasn't updated. Press Repair to try again."},
      {{Kind::timed_out, 0, ""}, "The helper setup didn't finish within 3 minutes. Press Repair to try again."},
      {{Kind::blocked, 0, ""},
       "Your antivirus is holding harborlume-helper.exe (Avast sends new files to its Threat Labs for a check). Restore it from "
       "the antivirus quarantine, add Harborlume's folder to its exceptions, then press Repair."},
      {{Kind::failed, 0, "no process handle"}, "Couldn't start the helper setup: no process handle"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_outcome_text(c.outcome), c.text) << c.outcome.exit_code;
}

class HelperSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(platform::services::service_manager_dir(), ec);
    fs::remove_all(helper_data_dir(), ec);
    fs::remove_all(installed_helper_path().parent_path(), ec);
    reset_ipc_client_for_testing();
    reset_helper_sync_for_testing();
  }
  void TearDown() override {
    // The helper a test started ends with it: stopped, or else ended by its id.
    for (int i = 0; i < 200 && helper_service_running().value_or(1) != 1; ++i) {
      if (i % 20 == 0) stop_helper_service();
      std::this_thread::sleep_for(50ms);
    }
    if (helper_service_running().value_or(1) != 1)
      if (auto m = platform::services::ServiceManager::open(platform::services::SC_MANAGER_CONNECT))
        if (auto s = m->open_service(kServiceName, platform::services::SERVICE_QUERY_STATUS))
          if (auto st = s->query_status(); st && st->process_id != 0) ::kill(static_cast<pid_t>(st->process_id), SIGKILL);
    // Nothing of the install is left for the next case or the next run in this home.
    std::error_code ec;
    fs::remove_all(platform::services::service_manager_dir(), ec);
    fs::remove_all(installed_helper_path().parent_path().parent_path(), ec);
  }
};

TEST_F(HelperSetupTest, RefusesAHelperItCannotCheck) {
  const std::string sentence = "Reinstall Harborlume from harborlume.app.";
  EXPECT_EQ(run_helper_setup(fs::path("/nonexistent/harborlume-helper")).error(),
            "The helper is missing from Harborlume's folder. " + sentence);
  EXPECT_EQ(run_helper_setup(fs::path(HL_HELPER_PROGRAM), std::string(64, 'a')).error(),
            "The helper in Harborlume's folder doesn't match this version. " + sentence);
  EXPECT_EQ(run_helper_setup(fs::path(HL_HELPER_PROGRAM), "").error(),
            "The helper in Harborlume's folder doesn't match this version. " + sentence)
      << "without a digest nothing is started";
  EXPECT_FALSE(helper_service_running()) << "no setup ran";
}

TEST_F(HelperSetupTest, NothingInstalled) {
  fs::create_directories(helper_data_dir());
  std::ofstream log(helper_data_dir() / "helper.log");
  for (int i = 1; i <= 25; ++i) log << "[1] line " << i << "\r\n";
  log.close();
  const auto status = helper_install_status();
  EXPECT_EQ(status.dump(), nlohmann::ordered_json({{"commands_ready", false}, {"config_present", false}, {"ipc_denied", false},
                                                   {"log_tail", [] {
                                                      std::string t;
                                                      for (int i = 6; i <= 25; ++i) t += (i > 6 ? "\n" : "") + std::string("[1] line ") + std::to_string(i);
                                                      return t;
                                                    }()},
                                                   {"process_running", false}, {"service_installed", false}, {"version", ""}})
                               .dump());
}

TEST_F(HelperSetupTest, InstallsTheHelperWhichThenTakesItsConfiguration) {
  // The digest of this build's helper (expected_helper_sha256) is the build's own.
  ASSERT_EQ(expected_helper_sha256().size(), 64u);
  ASSERT_TRUE(run_helper_setup(fs::path(HL_HELPER_PROGRAM), expected_helper_sha256()));
  EXPECT_EQ(helper_service_running(), kServiceRunning);
  // The per-install token's digest reached the helper by standard input.
  const fs::path tokens = platform::services::service_account_local_app_data_dir() / "Harborlume" / "ipc.tokens";
  EXPECT_EQ(test_support::read_text_file(tokens), "[\"" + sha256_hex(as_bytes(helper_ipc_token())) + "\"]");
  // Listening takes the helper a moment after the service reports running.
  for (int i = 0; i < 100 && helper_ipc_listening(helper_ipc_port()) != HelperPort::helper; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(helper_ipc_listening(helper_ipc_port()), HelperPort::helper);
  EXPECT_TRUE(helper_is_current());
  std::optional<platform::testing::ProcessAs> beside;
  if (::geteuid() == 0) {
    // Another account's listener at the same port on another loopback address
    // is not what the client reaches: the helper still counts as there.
    beside.emplace(platform::testing::kOtherAccount, platform::testing::listen_and_report(0x7F000002, helper_ipc_port()));
    ASSERT_TRUE(beside->ready());
    EXPECT_EQ(helper_ipc_listening(helper_ipc_port()), HelperPort::helper);
  }

  AppState state;
  set_this_pc_uuid("pc-setup-test");
  state.settings = std::make_shared<Global<AppSettings>>(AppSettings{.auto_start = true});
  EXPECT_EQ(helper_config_for(state, "user-1").dump(),
            nlohmann::json({{"auto_start", true}, {"device_name", helper_config_for(state, "user-1")["device_name"]},
                            {"pc_uuid", "pc-setup-test"}, {"supabase_url", helper_config_for(state, "user-1")["supabase_url"]},
                            {"user_id", "user-1"}})
                .dump());
  ASSERT_TRUE(write_helper_config(state, "user-1"));
  EXPECT_FALSE(fs::exists(helper_data_dir() / "helper.json")) << "taken over IPC";
  auto status = helper_install_status();
  EXPECT_EQ(status["service_installed"], true);
  EXPECT_EQ(status["process_running"], true);
  EXPECT_EQ(status["config_present"], true);
  EXPECT_EQ(status["version"], "0.2.7");
  EXPECT_EQ(status["ipc_denied"], false);
  EXPECT_EQ(status["commands_ready"], true) << "the helper takes power commands";
  EXPECT_NE(status["log_tail"].get<std::string>().find("config updated by the app"), std::string::npos);
  EXPECT_EQ(platform::services::ServiceManager::open(platform::services::SC_MANAGER_CONNECT)
                ->open_service(kServiceName, platform::services::SERVICE_QUERY_CONFIG)
                ->query_config()
                ->start_type,
            platform::services::SERVICE_AUTO_START)
      << "auto_start asks for the automatic start type";

  // Stopped: the file tells the version.
  stop_helper_service();
  for (int i = 0; i < 200 && helper_service_running() != 1u; ++i) std::this_thread::sleep_for(50ms);
  reset_helper_client_cache();
  status = helper_install_status();
  EXPECT_EQ(status["service_installed"], true);
  EXPECT_EQ(status["process_running"], false);
  EXPECT_EQ(status["commands_ready"], false);
  EXPECT_EQ(status["version"], "0.2.7") << "from the installed file's version block";
  if (beside) {
    EXPECT_EQ(beside->reported(0), "") << "nothing went to 127.0.0.2";
  }
}

}  // namespace
}  // namespace hl::helper_client

namespace hl::helper_client {
namespace {

// A raw client of the helper: takes its challenge, sends `line` whatever the
// challenge, and returns the reply.
std::string send_line_to_helper(const std::string& line) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), helper_ipc_port()}, ec);
  std::string received;
  const std::size_t end = boost::asio::read_until(s, boost::asio::dynamic_buffer(received), '\n', ec);
  if (ec || !parse_ipc_challenge_line(received.substr(0, end))) return "<no challenge>";
  boost::asio::write(s, boost::asio::buffer(line), ec);
  boost::asio::read(s, boost::asio::dynamic_buffer(received), ec);
  return std::string(trim_unicode_space(received.substr(end)));
}

TEST_F(HelperSetupTest, AListenerThatTookThePortGetsNothingThatOpensTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a connection to another account";
  ASSERT_TRUE(run_helper_setup(fs::path(HL_HELPER_PROGRAM), expected_helper_sha256()));
  auto wait_for = [](HelperPort want) {
    for (int i = 0; i < 200 && helper_ipc_listening(helper_ipc_port()) != want; ++i) std::this_thread::sleep_for(50ms);
    return helper_ipc_listening(helper_ipc_port()) == want;
  };
  ASSERT_TRUE(wait_for(HelperPort::helper));
  const std::string token = helper_ipc_token();
  ASSERT_EQ(helper_ipc_request("ping"), "ok");

  // The helper away, a listener of root's takes its port and hands each
  // connection to another account, which greets like the helper and keeps
  // what the desktop program sends.
  stop_helper_service();
  ASSERT_TRUE(wait_for(HelperPort::absent));
  for (int i = 0; i < 200 && helper_service_running() != 1u; ++i) std::this_thread::sleep_for(50ms);
  std::string captured;
  {
    platform::testing::ProcessAs squatter(
        0, platform::testing::listen_and_hand_over(helper_ipc_port(), platform::testing::kOtherAccount,
                                                   "challenge " + std::string(64, '0') + "\n"));
    ASSERT_TRUE(squatter.ready());
    EXPECT_EQ(helper_ipc_roundtrip(token, "config-clear", helper_ipc_port()), IpcReply(std::unexpected(NoReply::unanswered)));
    captured = squatter.reported(2000);
  }
  ASSERT_TRUE(captured.ends_with(" config-clear\n")) << "the line it was sent: " << captured;
  EXPECT_EQ(captured.find(token), std::string::npos) << "not the token";
  EXPECT_EQ(captured.find(sha256_hex(as_bytes(token))), std::string::npos) << "nor its digest";

  // Back, the helper refuses what the listener kept.
  helper_service_thread();
  ASSERT_TRUE(wait_for(HelperPort::helper));
  EXPECT_EQ(send_line_to_helper(captured), "denied");
  reset_helper_client_cache();
  EXPECT_EQ(helper_ipc_request("ping"), "ok") << "while the desktop program's own requests are served";
}

}  // namespace
}  // namespace hl::helper_client
