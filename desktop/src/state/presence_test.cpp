/*
 * Drives PresencePublisher one pass at a time against a fake world, with no sleeping, network or
 * real clock. Each test moves the clock or changes the world's fields between passes, then checks
 * the Pass result and the recorded posts. Covered are the republish interval, the preconditions,
 * the growth and reset of the back-off, and an address change while it runs.
 */
#include "state/presence.hpp"

#include <gtest/gtest.h>

#include "lib/app_state.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;
using Clock = PresencePublisher::Clock;
using Pass = PresencePublisher::Pass;

// A world with a hand-moved clock and a scripted backend.
struct FakeWorld {
  Clock::time_point now{};
  std::optional<std::string> ip = "192.168.1.20";
  bool paired = true;
  std::optional<std::string> jwt = "tok";
  std::vector<std::expected<int, std::string>> answers;  // consumed in order; then 200
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<std::string> refreshed;

  // The closures hold this, so the FakeWorld must stay in place and outlive the publisher. In
  // return, a change to a field is seen by the next pass.
  PresencePublisher::World world() {
    return {
        [this] { return now; },
        [this] { return ip; },
        [this](const std::string& a) { refreshed.push_back(a); },
        [this] { return paired; },
        [this] { return jwt; },
        [this](const std::string& body, const std::string& token) -> std::expected<int, std::string> {
          posts.emplace_back(body, token);
          // With no scripted answer left the backend succeeds, so a test lists only the failures
          // it needs.
          if (answers.empty()) return 200;
          auto a = answers.front();
          answers.erase(answers.begin());
          return a;
        },
    };
  }
};

// The steps share one publisher, so each advance counts from the step before: 3 s and then 6 h - 4
// s make 6 h - 1 s, still not due, and 1 s more reaches the limit. The new address then publishes
// only 3 s after that success.
TEST(Presence, PublishesOnceThenAgainAfterSixHoursOrAChange) {
  FakeWorld w;
  set_this_pc_uuid("pc-1");
  PresencePublisher p(5000, true, w.world());
  EXPECT_EQ(p.run_pass(), Pass::published);
  ASSERT_EQ(w.posts.size(), 1u);
  EXPECT_EQ(w.posts[0].first, R"({"p_device_uuid":"pc-1","p_lan_endpoint":"192.168.1.20:5000"})");
  EXPECT_EQ(w.posts[0].second, "tok");
  EXPECT_EQ(w.refreshed.back(), "192.168.1.20");

  struct Step {
    std::chrono::seconds advance;
    std::string ip;
    Pass want;
  };
  const Step steps[] = {
      {3s, "192.168.1.20", Pass::not_due},
      {6h - 4s, "192.168.1.20", Pass::not_due},   // 6 h minus 1 s since the success
      {1s, "192.168.1.20", Pass::published},      // exactly 6 h
      {3s, "192.168.1.21", Pass::published},      // a new address is due at once
      {3s, "192.168.1.21", Pass::not_due},
  };
  for (const auto& s : steps) {
    w.now += s.advance;
    w.ip = s.ip;
    EXPECT_EQ(p.run_pass(), s.want);
  }
  EXPECT_EQ(p.last_endpoint(), "192.168.1.21:5000");
}

TEST(Presence, WaitsForPairingKeyAccountAndAddress) {
  struct Case {
    const char* name;
    bool paired, key;
    std::optional<std::string> jwt, ip;
    Pass want;
  };
  // Each row but the last takes away one requirement. A missing address has its own result because
  // the pass ends there, before the due check.
  const Case cases[] = {
      {"no pairing", false, true, "tok", "10.0.0.1", Pass::waiting},
      {"no key", true, false, "tok", "10.0.0.1", Pass::waiting},
      {"signed out", true, true, std::nullopt, "10.0.0.1", Pass::waiting},
      {"no address", true, true, "tok", std::nullopt, Pass::no_address},
      {"all present", true, true, "tok", "10.0.0.1", Pass::published},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.paired = c.paired;
    w.jwt = c.jwt;
    w.ip = c.ip;
    // A fresh publisher for each row makes the endpoint due, so not_due cannot hide the result
    // under test.
    PresencePublisher p(5000, c.key, w.world());
    EXPECT_EQ(p.run_pass(), c.want);
    EXPECT_EQ(w.posts.size(), c.want == Pass::published ? 1u : 0u);
    // The address is followed even when nothing is published.
    EXPECT_EQ(w.refreshed.size(), c.ip ? 1u : 0u);
  }
}

TEST(Presence, BackoffDoublesToFiveMinutesAndResetsOnSuccess) {
  FakeWorld w;
  // Eight HTTP errors and one transport error make nine failures: one for the first pass and one
  // after each of the eight waits. Both kinds must lengthen the back-off alike.
  for (int i = 0; i < 8; ++i) w.answers.push_back(500);
  w.answers.push_back(std::unexpected(std::string("The request timed out.")));
  PresencePublisher p(5000, true, w.world());

  // Intervals between attempts against a backend that keeps failing.
  const std::chrono::seconds waits[] = {15s, 30s, 60s, 120s, 240s, 300s, 300s, 300s};
  EXPECT_EQ(p.run_pass(), Pass::failed);
  for (auto wait : waits) {
    // Stopping 1 s short and then adding that second pins the retry to the exact moment. The
    // waiting pass posts nothing, so it does not lengthen the back-off.
    w.now += wait - 1s;
    EXPECT_EQ(p.run_pass(), Pass::waiting) << wait.count();
    w.now += 1s;
    EXPECT_EQ(p.run_pass(), Pass::failed) << wait.count();
  }
  EXPECT_EQ(w.posts.size(), 9u);
  EXPECT_EQ(p.backoff(), 300s);

  // The ninth failure left a 300 s wait and used up the scripted answers, so this pass gets a 200
  // and the back-off returns to its first value.
  w.now += 300s;
  EXPECT_EQ(p.run_pass(), Pass::published);
  EXPECT_EQ(p.backoff(), 15s);
}

// The failure at 0 s allows the next attempt at 15 s. At 3 s the new address is due but must wait;
// at 3 + 12 = 15 s it is published, and the old one is not.
TEST(Presence, AddressChangeDuringBackoffWaitsForIt) {
  FakeWorld w;
  w.answers.push_back(503);
  PresencePublisher p(5000, true, w.world());
  EXPECT_EQ(p.run_pass(), Pass::failed);
  w.now += 3s;
  w.ip = "192.168.1.99";
  EXPECT_EQ(p.run_pass(), Pass::waiting);
  w.now += 12s;
  EXPECT_EQ(p.run_pass(), Pass::published);
  EXPECT_EQ(p.last_endpoint(), "192.168.1.99:5000");
}

}  // namespace
}  // namespace hl
