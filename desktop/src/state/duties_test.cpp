/*
 * Checks the duties by calling their bodies directly, so no test has to wait for a detached
 * thread. The mDNS test works through process-wide globals and resets the starter and the handle
 * itself. The other two compare exact text, the power test by capturing standard error.
 */
#include "state/duties.hpp"

#include <gtest/gtest.h>

#include "lib/globals.hpp"

namespace hl {
namespace {

TEST(Heartbeat, TimeoutLine) {
  struct Case {
    std::optional<std::int64_t> last;
    std::int64_t now;
    std::optional<std::string> want;
  };
  // Ages 60 and 61 lie on either side of the limit.
  const Case cases[] = {
      {std::nullopt, 1000, std::nullopt},
      {1000 - 60, 1000, std::nullopt},
      {1000 - 61, 1000, "⚠️ Phone heartbeat timeout (61 seconds ago)"},
      {1000 - 3600, 1000, "⚠️ Phone heartbeat timeout (3600 seconds ago)"},
      {1000 + 5, 1000, std::nullopt},  // a clock that stepped back
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeat_timeout_line(c.last, c.now), c.want);
}

TEST(Mdns, StartThreadStoresHandleOrClearsFlag) {
  struct Reg : MdnsRegistration {
    void shutdown() override {}
  };
  MdnsAdvert seen;
  // This lambda holds `seen` by reference inside a global, so it must be replaced before the test
  // returns.
  MDNS_STARTER.set([&](const MdnsAdvert& a) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    seen = a;
    return std::make_shared<Reg>();
  });
  mdns_start_thread({"10.0.0.1", "pc", 5000, "PC"});
  EXPECT_TRUE(MDNS_ACTIVE.get());
  EXPECT_TRUE(MDNS_DAEMON.get());
  EXPECT_EQ(seen.port, 5000);

  MDNS_STARTER.set(nullptr);  // no mDNS module: a failure, said plainly
  mdns_start_thread({"10.0.0.1", "pc", 5000, "PC"});
  EXPECT_FALSE(MDNS_ACTIVE.get());
  MDNS_DAEMON.set(nullptr);
}

TEST(PowerAction, FailureIsReportedWithLabel) {
  testing::internal::CaptureStderr();
  // Both calls sleep 600 ms on this thread, so the output is complete when read.
  power_action_thread([]() -> std::expected<void, std::string> { return std::unexpected("denied"); }, "Lock failed");
  power_action_thread([]() -> std::expected<void, std::string> { return {}; }, "Sleep failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "❌ Lock failed: denied\n");
}

}  // namespace
}  // namespace hl
