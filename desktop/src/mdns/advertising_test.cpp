#include "mdns/advertising.hpp"

#include <gtest/gtest.h>

#include "lib/globals.hpp"

namespace hl::mdns {
namespace {

TEST(Advertising, WithoutStarterSaysSo) {
  MDNS_STARTER.set(nullptr);
  auto r = advertise(MdnsAdvert{"10.0.0.1", 5000, "PC"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mDNS advertising is not available in this build.");
  EXPECT_FALSE(MDNS_ACTIVE.get());
}

TEST(Advertising, ReplacesAndStopsTheRunningRegistration) {
  struct Reg : MdnsRegistration {
    explicit Reg(int* shut) : shut_(shut) {}
    void shutdown() override { ++*shut_; }
    int* shut_;
  };
  int shutdowns = 0;
  MDNS_STARTER.set([&](const MdnsAdvert&) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    return std::make_shared<Reg>(&shutdowns);
  });
  ASSERT_TRUE(advertise(MdnsAdvert{"10.0.0.1", 5000, "PC"}));
  ASSERT_TRUE(advertise(MdnsAdvert{"10.0.0.2", 5000, "PC"}));
  EXPECT_EQ(shutdowns, 1);  // the first one went before the second registered
  EXPECT_TRUE(MDNS_ACTIVE.get());
  EXPECT_TRUE(stop_advertising());
  EXPECT_FALSE(stop_advertising());
  EXPECT_EQ(shutdowns, 2);
  EXPECT_FALSE(MDNS_ACTIVE.get());
  MDNS_STARTER.set(nullptr);
}

TEST(Mdns, StartThreadStoresHandleOrClearsFlag) {
  struct Reg : MdnsRegistration {
    void shutdown() override {}
  };
  MdnsAdvert seen;
  MDNS_STARTER.set([&](const MdnsAdvert& a) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    seen = a;
    return std::make_shared<Reg>();
  });
  start_at_startup({"10.0.0.1", 5000, "PC"});
  EXPECT_TRUE(MDNS_ACTIVE.get());
  EXPECT_TRUE(MDNS_DAEMON.get());
  EXPECT_EQ(seen.port, 5000);

  MDNS_STARTER.set(nullptr);  // no mDNS module: a failure, said plainly
  start_at_startup({"10.0.0.1", 5000, "PC"});
  EXPECT_FALSE(MDNS_ACTIVE.get());
  MDNS_DAEMON.set(nullptr);
}

// A responder that is there while `up` is set, and fails with `reason`
// otherwise. Registers once, so that whatever earlier tests reported is
// forgotten; `up` is false after.
const MdnsAdvert kAdvert{"10.0.0.1", 5000, "PC"};
void responder_until_down(bool& up, std::string reason) {
  struct Reg : MdnsRegistration {
    void shutdown() override {}
  };
  up = true;
  MDNS_STARTER.set([&up, reason](const MdnsAdvert&) -> std::expected<std::shared_ptr<MdnsRegistration>, std::string> {
    if (up) return std::make_shared<Reg>();
    return std::unexpected(reason);
  });
  ASSERT_TRUE(advertise(kAdvert));
  up = false;
}

TEST(Advertising, OneLineForTheSameFailureUntilMdnsRuns) {
  bool up = true;
  responder_until_down(up, "no responder");
  const MdnsAdvert& advert = kAdvert;
  auto startup_lines = [&] {
    testing::internal::CaptureStderr();
    start_at_startup(advert);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(startup_lines(), "⚠️ Failed to start mDNS: no responder\n");
  EXPECT_EQ(startup_lines(), "");            // the same reason again: quiet
  EXPECT_FALSE(failure_is_new("no responder"));  // as each sign-in's retry asks
  EXPECT_TRUE(failure_is_new("another reason"));
  up = true;
  ASSERT_TRUE(advertise(advert));             // running once more clears it
  EXPECT_TRUE(failure_is_new("another reason"));
  up = false;
  EXPECT_EQ(startup_lines(), "⚠️ Failed to start mDNS: no responder\n");
  MDNS_STARTER.set(nullptr);
  MDNS_DAEMON.set(nullptr);
}

TEST(Advertising, EveryStartLineIsFollowedByItsOutcome) {
  bool up = true;
  responder_until_down(up, "No mDNS daemon is reachable: Daemon not running.");
  const MdnsAdvert& advert = kAdvert;
  // What one attempt prints: standard output, then standard error.
  auto said = [&](auto attempt) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    attempt();
    std::string out = testing::internal::GetCapturedStdout();
    return out + "|" + testing::internal::GetCapturedStderr();
  };
  const auto at_start = [&] { start_at_startup(advert); };
  const auto at_sign_in = [&] { (void)advertise(advert); };  // its caller is quiet for a known reason
  // Start-up: the start, then one warning line.
  EXPECT_EQ(said(at_start), "📡 Starting mDNS service broadcast...\n|⚠️ Failed to start mDNS: No mDNS daemon is reachable: Daemon not running.\n");
  // Each sign-in tries again: the same failure has no outcome to say, so no start either.
  EXPECT_EQ(said(at_sign_in), "|");
  EXPECT_EQ(said(at_sign_in), "|");
  up = true;
  ASSERT_TRUE(advertise(advert));
  EXPECT_EQ(said(at_sign_in), "📡 Starting mDNS service broadcast...\n|");
  MDNS_STARTER.set(nullptr);
  MDNS_DAEMON.set(nullptr);
}

}  // namespace
}  // namespace hl::mdns
