/*
 * Drives the service's control handler with raw control and event numbers and checks three
 * outcomes: the answer code, the words left for the worker, and the status events a fake backend
 * received. The fixture points the helper at that backend through the environment, and
 * configured() fills the process-wide records without which nothing is sent. The pre-shutdown
 * tests add a fake clock and the last_shutdown file, which together decide whether an event is
 * sent again. The last test needs no fixture, since it only parses text.
 */
#include "main/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "main/state.hpp"
#include "testing/fake_backend.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;
using testing::log_messages;

class ServiceTest : public testing::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    ::setenv("HL_HELPER_API_BASE", backend_.url().c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed here; left set, it would point
  // later tests at a backend that went with this fixture.
  void TearDown() override {
    ::unsetenv("HL_HELPER_API_BASE");
    HelperTest::TearDown();
  }
  void configured() {
    // Both records name the same PC, because device_secret_for gives the secret only when the
    // credential's id equals the one asked for.
    HELPER_CONFIG.set(HelperConfig{.pc_uuid = "pc-1", .user_id = "u", .device_name = "Desk"});
    DEVICE_CREDENTIAL.set(DeviceCredential{"pc-1", "s"});
  }
  // What reached the worker: each word, "<stop>" for the stop event.
  static std::vector<std::string> drained(WorkerChannel& channel) {
    std::vector<std::string> out;
    while (auto m = channel.try_receive()) out.push_back(m->word.value_or("<stop>"));
    return out;
  }
  // Counts from the start of the test, not from the last call, so a test with several steps
  // compares with a count taken before.
  std::size_t events_sent() const { return backend_.requests_to("/functions/v1/desktop-status-notification").size(); }
  testing::FakeBackend backend_;
};

TEST_F(ServiceTest, ControlsBecomeWordsOrEvents) {
  configured();
  const struct {
    const char* name;
    std::uint32_t control, event;
    std::uint32_t answer;
    std::vector<std::string> words;
    std::size_t events;
  } cases[] = {
      {"stop", 1, 0, 0, {"<stop>"}, 0},
      {"interrogate", 4, 0, 0, {}, 0},
      {"session lock", 14, 7, 0, {"lock"}, 0},
      {"session unlock", 14, 8, 0, {"unlock"}, 0},
      {"session logon", 14, 5, 0, {}, 0},
      {"remote connect", 14, 3, 0, {}, 0},
      {"undocumented session reason", 14, 12, 120, {}, 0},
      {"resume automatic", 13, 0x12, 0, {"wake"}, 0},
      {"resume suspend", 13, 7, 0, {"wake"}, 0},
      {"suspend pushes sleep itself", 13, 4, 0, {}, 1},
      {"power status change", 13, 10, 0, {}, 0},
      {"power setting change", 13, 0x8013, 0, {}, 0},
      {"undocumented power event", 13, 3, 120, {}, 0},
      {"pause", 2, 0, 120, {}, 0},
      {"continue", 3, 0, 120, {}, 0},
      {"plain shutdown", 5, 0, 120, {}, 0},
      {"user-defined", 200, 0, 120, {}, 0},
  };
  for (const auto& c : cases) {
    // A new channel for each case, so a word left by one cannot be counted for the next.
    auto [channel, sender] = WorkerChannel::make();
    const std::size_t before = events_sent();
    EXPECT_EQ(service_control_handler(c.control, c.event, sender), c.answer) << c.name;
    EXPECT_EQ(drained(*channel), c.words) << c.name;
    // Counted as soon as the handler has returned: the suspend case (13, 4) passes only if its
    // event was sent by then and not left to the worker.
    EXPECT_EQ(events_sent() - before, c.events) << c.name;
  }
  EXPECT_NE(backend_.requests_to("/functions/v1/desktop-status-notification")[0].body.find(R"("event_type":"sleep")"),
            std::string::npos);
}

TEST_F(ServiceTest, SuspendWithoutConfigurationSendsNothing) {
  auto [channel, sender] = WorkerChannel::make();
  EXPECT_EQ(service_control_handler(13, 4, sender), 0u);
  EXPECT_EQ(events_sent(), 0u);
}

TEST_F(ServiceTest, PreShutdownPushesAtMostOnceInTenMinutes) {
  configured();
  auto& clock = use_fake_clock();
  auto [channel, sender] = WorkerChannel::make();
  EXPECT_EQ(service_control_handler(15, 0, sender), 0u);
  EXPECT_EQ(events_sent(), 1u);
  const std::string first = file_text(last_shutdown_path());
  EXPECT_EQ(first, std::to_string(clock.unix_millis() / 1000)) << "Unix seconds, no line end";
  clock.advance(599s);
  service_control_handler(15, 0, sender);
  EXPECT_EQ(events_sent(), 1u);
  EXPECT_EQ(file_text(last_shutdown_path()), first) << "left as it was";
  // The suppressed call must not renew the stamp. The clock now stands 600 s after the first
  // event, the first moment a new one is allowed; a stamp renewed at 599 s would make that 1 s and
  // suppress it again.
  clock.advance(1s);
  service_control_handler(15, 0, sender);
  EXPECT_EQ(events_sent(), 2u);
  EXPECT_NE(file_text(last_shutdown_path()), first);
  EXPECT_EQ(drained(*channel), (std::vector<std::string>{"<stop>", "<stop>", "<stop>"})) << "every time";
  const auto log = log_messages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "shutdown push suppressed (already sent one <10min ago, likely an update restart)"), 1);
}

TEST_F(ServiceTest, PreShutdownSuppressionFollowsTheFilesValue) {
  configured();
  auto& clock = use_fake_clock();
  const std::uint64_t now = static_cast<std::uint64_t>(clock.unix_millis() / 1000);
  const struct {
    std::string content;
    bool pushed;
  } cases[] = {
      {std::to_string(now + 300), false},  // later than now: counts as no time passed
      {" +" + std::to_string(now - 10) + "\n", false},
      {std::to_string(now - 600), true},
      {"12ab", true},
      {"-5", true},
      {"1.5", true},
      {"", true},
      {"99999999999999999999999", true},
  };
  fs::create_directories(state_dir());
  for (const auto& c : cases) {
    // Truncation also removes the stamp an earlier pushed case left, so each case is decided by
    // its own content.
    std::ofstream(last_shutdown_path(), std::ios::trunc) << c.content;
    auto [channel, sender] = WorkerChannel::make();
    const std::size_t before = events_sent();
    pre_shutdown(sender);
    EXPECT_EQ(events_sent() - before, c.pushed ? 1u : 0u) << c.content;
  }
}

TEST_F(ServiceTest, PreShutdownWithoutConfigurationOnlyStops) {
  auto [channel, sender] = WorkerChannel::make();
  pre_shutdown(sender);
  EXPECT_EQ(drained(*channel), std::vector<std::string>{"<stop>"});
  // No stamp either: one written without an event would hold back the first real event for ten
  // minutes.
  EXPECT_FALSE(fs::exists(last_shutdown_path()));
  EXPECT_EQ(events_sent(), 0u);
}

TEST(LastShutdown, ParsesAnUnsignedDecimalOnly) {
  EXPECT_EQ(parse_last_shutdown("1765000000"), 1765000000u);
  EXPECT_EQ(parse_last_shutdown("  +42\r\n"), 42u);
  // The largest 64-bit value, 2^64 - 1, is still taken; one more must give none and not wrap round
  // to 0.
  EXPECT_EQ(parse_last_shutdown("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_last_shutdown("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_last_shutdown("+"), std::nullopt);
  EXPECT_EQ(parse_last_shutdown("4 2"), std::nullopt);
}

}  // namespace
}  // namespace hl::helper
