#include "ancs/status.hpp"

#include <gtest/gtest.h>

#include "ancs/test_support.hpp"

namespace hl::ancs {
namespace {

// A world in which backend calls are kept and answered as told.
struct Backend {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> answer_ok = std::make_shared<bool>(true);

  Backend() {
    ANCS_LAST_PUBLISHED.set("");
    ANCS_DEVICE_UUID.set("pc-1");
    SIGNED_OUT.set(false);
    AUTH_SESSION.set(AuthSession{"jwt-1", "user-1"});
    set_status_poster_for_testing([c = calls, ok = answer_ok](const std::string& token, const std::string& uuid,
                                                             const std::string& phase) {
      c->push_back(token + " " + uuid + " " + phase);
      return *ok;
    });
    publish_ancs_off();  // clears what an earlier test left in flight
    ANCS_LAST_PUBLISHED.set("");
    calls->clear();
  }
  ~Backend() {
    set_status_poster_for_testing({});
    AUTH_SESSION.set(std::nullopt);
  }
};

TEST(Status, EverySetEmitsButTheBackendHearsAPhaseOnce) {
  testing::World w;
  Backend b;
  set_ancs_status("scanning", true, false, std::nullopt, "m");
  set_ancs_status("scanning", true, false, std::nullopt, "m");
  EXPECT_EQ(w.window->payloads("ancs:status"),
            (std::vector<std::string>(2, R"({"phase":"scanning","enabled":true,"paired":false,"device_name":null,"message":"m"})")));
  EXPECT_EQ(*b.calls, (std::vector<std::string>{"jwt-1 pc-1 scanning"}));
  EXPECT_EQ(ancs_get_status().phase, "scanning");
}

TEST(Status, WhileSignedOutOnlyOffIsReported) {
  testing::World w;
  Backend b;
  SIGNED_OUT.set(true);
  set_ancs_status("scanning", true, false, std::nullopt, std::nullopt);
  set_ancs_status("off", false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(*b.calls, (std::vector<std::string>{"jwt-1 pc-1 off"}));
  SIGNED_OUT.set(false);
  set_ancs_status("scanning", true, false, std::nullopt, std::nullopt);
  EXPECT_EQ(b.calls->back(), "jwt-1 pc-1 scanning") << "scanning was never remembered as sent";
}

TEST(Status, SignInRepublishesTheSamePhase) {
  testing::World w;
  Backend b;
  set_ancs_status("connected", true, true, "P", std::nullopt);
  publish_ancs_off();
  republish_ancs_status();
  republish_ancs_status();
  EXPECT_EQ(*b.calls, (std::vector<std::string>{"jwt-1 pc-1 connected", "jwt-1 pc-1 off", "jwt-1 pc-1 connected",
                                                "jwt-1 pc-1 connected"}));
}

TEST(Status, APhaseCountsAsPublishedOnlyOnceTheBackendAccepted) {
  testing::World w;
  Backend b;
  // Not sent for want of the PC's id or a token: sent once they are there.
  ANCS_DEVICE_UUID.set("");
  set_ancs_status("connecting", true, true, std::nullopt, std::nullopt);
  ANCS_DEVICE_UUID.set("pc-1");
  AUTH_SESSION.set(std::nullopt);
  set_ancs_status("connecting", true, true, std::nullopt, std::nullopt);
  EXPECT_TRUE(b.calls->empty());
  AUTH_SESSION.set(AuthSession{"jwt-2", "user-1"});
  set_ancs_status("connecting", true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(*b.calls, (std::vector<std::string>{"jwt-2 pc-1 connecting"}));
  // Refused by the backend: tried again at the next set.
  *b.answer_ok = false;
  set_ancs_status("connected", true, true, std::nullopt, std::nullopt);
  *b.answer_ok = true;
  set_ancs_status("connected", true, true, std::nullopt, std::nullopt);
  set_ancs_status("connected", true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(*b.calls, (std::vector<std::string>{"jwt-2 pc-1 connecting", "jwt-2 pc-1 connected", "jwt-2 pc-1 connected"}));
}

TEST(Status, NoWindowStillStoresAndPublishes) {
  testing::World w;
  Backend b;
  APP_HANDLE.set(nullptr);
  set_ancs_status("pairing", true, false, "P", "CODE 123456");
  EXPECT_EQ(ancs_get_status().message, "CODE 123456");
  EXPECT_EQ(b.calls->size(), 1u);
  EXPECT_TRUE(w.window->events().empty());
}

TEST(Status, ToastSwitch) {
  testing::World w;
  set_ancs_toasts(false);
  EXPECT_FALSE(ANCS_TOASTS_ENABLED.get());
  set_ancs_toasts(true);
  EXPECT_TRUE(ANCS_TOASTS_ENABLED.get());
}

}  // namespace
}  // namespace hl::ancs
