/*
 * Runs the senders against a fake HTTP backend and checks both the requests it received and the
 * lines logged. The fixture directs the API base to that backend and sets a configuration and
 * credential for the same PC, so a test starts out able to send and removes or replaces what its
 * case needs. Tests that depend on time switch to the fake clock, which moves only when advanced
 * or slept on, so minutes of waiting cost no real time.
 */
#include "main/status_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/fake_backend.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::log_messages;

constexpr const char* kPath = "/functions/v1/desktop-status-notification";

class StatusEventsTest : public testing::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    ::setenv("HL_HELPER_API_BASE", backend_.url().c_str(), 1);
    config_ = HelperConfig{.pc_uuid = "pc-1", .user_id = "u-1", .device_name = "Desk"};
    // This copy serves push_event_once, which reads the global; push_event is given config_
    // directly. announce_online reloads from disk first, so its tests depend on helper.json
    // instead.
    HELPER_CONFIG.set(config_);
    DEVICE_CREDENTIAL.set(DeviceCredential{"pc-1", "dev-secret"});
  }
  // The environment belongs to the whole process, so the variable is removed before another test
  // can pick up this backend's address.
  void TearDown() override {
    ::unsetenv("HL_HELPER_API_BASE");
    HelperTest::TearDown();
  }
  testing::FakeBackend backend_;
  HelperConfig config_;
};

TEST_F(StatusEventsTest, SendsTheBodyWithTheDeviceSecretOnly) {
  EXPECT_TRUE(push_event(config_, "lock", 8s));
  const auto requests = backend_.requests_to(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"device_name":"Desk","event_type":"lock","pc_uuid":"pc-1"})");
  EXPECT_EQ(requests[0].headers.at("x-hl-device-secret"), "dev-secret");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Counts cannot be negative, so a sum of 0 proves that both headers are absent.
  EXPECT_EQ(requests[0].headers.count("authorization") + requests[0].headers.count("apikey"), 0u);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"event 'lock' -> 200 OK"});
}

TEST_F(StatusEventsTest, RefusedAndFailedEventsAreLogged) {
  // A 500 is still a reply, so it is logged with its status and reason; the unreachable port below
  // gives no reply and takes the "failed" branch. Both return false.
  backend_.reply(kPath, {.status = 500, .reason = "Internal Server Error", .body = "{}"});
  EXPECT_FALSE(push_event(config_, "online", 10s));
  ::setenv("HL_HELPER_API_BASE", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(push_event(config_, "lock", 2s));
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "event 'online' -> 500 Internal Server Error");
  // Only the prefix is compared, because the rest is the transport's own error text.
  EXPECT_TRUE(log[1].starts_with("event 'lock' failed: ")) << log[1];
}

TEST_F(StatusEventsTest, NothingWithoutACredentialForThisPc) {
  DEVICE_CREDENTIAL.set(DeviceCredential{"pc-2", "s"});
  EXPECT_FALSE(push_event(config_, "lock", 8s));
  // "unlock" gets through the repeat filter and finds a configuration; it is the credential lookup
  // in push_event that stops it.
  EXPECT_FALSE(push_event_once("unlock"));
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(StatusEventsTest, RepeatsWithinFiveSecondsAreDropped) {
  const struct {
    const char* name;
    // Delays count from the previous word, not from the start of the case: 0, 3000 and 2000 ms put
    // the words at 0, 3 and 5 s. The second is dropped, and the third is 5 s after the first, so
    // two are sent.
    std::vector<std::pair<std::chrono::milliseconds, const char*>> words;  // delay before each word
    std::size_t sent;
  } cases[] = {
      {"lock twice 4.9 s apart", {{0ms, "lock"}, {4900ms, "lock"}}, 1},
      {"lock twice 5.0 s apart", {{0ms, "lock"}, {5000ms, "lock"}}, 2},
      {"lock then unlock", {{0ms, "lock"}, {500ms, "unlock"}}, 2},
      {"lock, unlock, lock within 3 s", {{0ms, "lock"}, {1000ms, "unlock"}, {1000ms, "lock"}}, 3},
      {"the two wakes of one resume", {{0ms, "wake"}, {50ms, "wake"}}, 1},
      {"a dropped repeat does not move the time", {{0ms, "lock"}, {3000ms, "lock"}, {2000ms, "lock"}}, 2},
  };
  auto& clock = use_fake_clock();
  std::size_t before = 0;
  for (const auto& c : cases) {
    // Without this, a case that starts with the word the last one ended on would depend on the
    // time between them.
    reset_last_event_for_testing();
    for (const auto& [delay, word] : c.words) {
      clock.advance(delay);
      push_event_once(word);
    }
    const std::size_t now_sent = backend_.requests_to(kPath).size();
    // The backend keeps the requests of earlier cases, so only the growth since the last case is
    // compared.
    EXPECT_EQ(now_sent - before, c.sent) << c.name;
    before = now_sent;
    clock.advance(1h);
  }
}

TEST_F(StatusEventsTest, OnlineIsAnnouncedOnce) {
  use_fake_clock();
  fs::create_directories(state_dir());
  // The file needs a non-empty user_id, or announce_online would use up its attempts without
  // sending.
  std::ofstream(config_path()) << R"({"pc_uuid":"pc-1","user_id":"u-1","device_name":"Desk"})";
  announce_online();
  ASSERT_EQ(backend_.requests_to(kPath).size(), 1u);
  EXPECT_NE(backend_.requests_to(kPath)[0].body.find(R"("event_type":"online")"), std::string::npos);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"event 'online' -> 200 OK", "online announced"}));
}

TEST_F(StatusEventsTest, OnlineGivesUpAfterTwelveAttempts) {
  auto& clock = use_fake_clock();
  // The pauses are slept in 100 ms steps on this clock, and no request is made, so the elapsed
  // time is exactly the sum of the waits.
  const MonoTime start = clock.now();
  announce_online();  // no helper.json: no attempt can be made
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(clock.now() - start, 270s) << "2 + 4 + 8 + 16 + 8 x 30";
  EXPECT_EQ(log_messages(), std::vector<std::string>{"online announce gave up (network never came up / no config)"});
}

}  // namespace
}  // namespace hl::helper
