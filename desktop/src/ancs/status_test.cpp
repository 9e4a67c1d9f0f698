#include "ancs/status.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "ancs/testing/status_backend.hpp"
#include "ancs/testing/test_support.hpp"

namespace hl::ancs {
namespace {

// The backend on its loopback port keeps every status post as "token uuid
// phase" and answers it as told. Posts run on the poster's thread: posted()
// waits until it is quiet.
struct Backend {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool answer_ok = true;
    std::optional<std::string> hold;  // a post of this phase waits for release()
  };
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();

  static std::string header(const test_support::PeerRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return {};
  }

  Backend() {
    ANCS_LAST_PUBLISHED.set("");
    set_this_pc_uuid("pc-1");
    SIGNED_OUT.set(false);
    AUTH_SESSION.set(AuthSession{"jwt-1", "user-1"});
    testing::status_backend().handle(testing::kStatusPath, [sh = sh](const test_support::PeerRequest& r) {
      std::string token = header(r, "authorization");
      if (token.starts_with("Bearer ")) token.erase(0, 7);
      const auto body = nlohmann::json::parse(r.body);
      const std::string phase = body.at("p_status").get<std::string>();
      std::unique_lock lock(sh->m);
      sh->calls.push_back(token + " " + body.at("p_device_uuid").get<std::string>() + " " + phase);
      sh->cv.notify_all();
      sh->cv.wait(lock, [&] { return sh->hold != phase; });
      return test_support::PeerReply{.status = sh->answer_ok ? 204 : 500};
    });
    publish_ancs_off();  // starts over from what an earlier test left
    EXPECT_TRUE(wait_status_posts_for_testing());
    end_status_pause_for_testing();
    EXPECT_TRUE(wait_status_posts_for_testing());
    ANCS_LAST_PUBLISHED.set("");
    std::lock_guard lock(sh->m);
    sh->calls.clear();
  }
  ~Backend() {
    release();
    EXPECT_TRUE(wait_status_posts_for_testing());
    testing::status_backend().handle(testing::kStatusPath, {});
    AUTH_SESSION.set(std::nullopt);
  }
  std::vector<std::string> posted() {
    EXPECT_TRUE(wait_status_posts_for_testing());
    std::lock_guard lock(sh->m);
    return sh->calls;
  }
  void answer(bool ok) {
    std::lock_guard lock(sh->m);
    sh->answer_ok = ok;
  }
  void hold(std::string phase) {
    std::lock_guard lock(sh->m);
    sh->hold = std::move(phase);
  }
  // Waits until a post of `phase` has reached the backend.
  void wait_call(const std::string& phase) {
    std::unique_lock lock(sh->m);
    EXPECT_TRUE(sh->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return !sh->calls.empty() && sh->calls.back().ends_with(" " + phase);
    }));
  }
  void release() {
    std::lock_guard lock(sh->m);
    sh->hold.reset();
    sh->cv.notify_all();
  }
};

TEST(Status, EverySetEmitsButTheBackendHearsAPhaseOnce) {
  testing::World w;
  Backend b;
  set_ancs_status(w.ancs, "scanning", true, false, std::nullopt, "m");
  set_ancs_status(w.ancs, "scanning", true, false, std::nullopt, "m");
  EXPECT_EQ(w.window->payloads("ancs:status"),
            (std::vector<std::string>(2, R"({"phase":"scanning","enabled":true,"paired":false,"device_name":null,"message":"m"})")));
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-1 pc-1 scanning"}));
  EXPECT_EQ(ancs_get_status(w.ancs).phase, "scanning");
}

TEST(Status, WhileSignedOutOnlyOffIsReported) {
  testing::World w;
  Backend b;
  SIGNED_OUT.set(true);
  set_ancs_status(w.ancs, "scanning", true, false, std::nullopt, std::nullopt);
  set_ancs_status(w.ancs, "off", false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-1 pc-1 off"}));
  SIGNED_OUT.set(false);
  set_ancs_status(w.ancs, "scanning", true, false, std::nullopt, std::nullopt);
  EXPECT_EQ(b.posted().back(), "jwt-1 pc-1 scanning") << "scanning was never remembered as sent";
}

TEST(Status, SignInRepublishesTheSamePhase) {
  testing::World w;
  Backend b;
  set_ancs_status(w.ancs, "connected", true, true, "P", std::nullopt);
  EXPECT_EQ(b.posted().size(), 1u);
  publish_ancs_off();
  republish_ancs_status(w.ancs);
  republish_ancs_status(w.ancs);
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-1 pc-1 connected", "jwt-1 pc-1 off", "jwt-1 pc-1 connected",
                                                "jwt-1 pc-1 connected"}));
}

TEST(Status, APhaseCountsAsPublishedOnlyOnceTheBackendAccepted) {
  testing::World w;
  Backend b;
  // Not sent for want of the PC's id or a token: sent once they are there.
  set_this_pc_uuid("");
  set_ancs_status(w.ancs, "connecting", true, true, std::nullopt, std::nullopt);
  set_this_pc_uuid("pc-1");
  AUTH_SESSION.set(std::nullopt);
  set_ancs_status(w.ancs, "connecting", true, true, std::nullopt, std::nullopt);
  EXPECT_TRUE(b.posted().empty());
  AUTH_SESSION.set(AuthSession{"jwt-2", "user-1"});
  set_ancs_status(w.ancs, "connecting", true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-2 pc-1 connecting"}));
  // Refused by the backend: tried again after a pause, then no more.
  b.answer(false);
  set_ancs_status(w.ancs, "connected", true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(b.posted().size(), 2u);
  b.answer(true);
  end_status_pause_for_testing();
  EXPECT_EQ(b.posted().size(), 3u);
  set_ancs_status(w.ancs, "connected", true, true, std::nullopt, std::nullopt);
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-2 pc-1 connecting", "jwt-2 pc-1 connected", "jwt-2 pc-1 connected"}));
}

TEST(Status, APhaseSetBackWhileAnotherIsOnItsWayEndsAtTheBackend) {
  testing::World w;
  Backend b;
  set_ancs_status(w.ancs, "connected", true, true, "P", std::nullopt);
  EXPECT_EQ(b.posted().size(), 1u);
  // connected -> reconnecting -> connected, the second change while the
  // first one's post is still waiting for its answer.
  b.hold("reconnecting");
  set_ancs_status(w.ancs, "reconnecting", true, true, "P", std::nullopt);
  b.wait_call("reconnecting");
  set_ancs_status(w.ancs, "connected", true, true, "P", std::nullopt);
  b.release();
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-1 pc-1 connected", "jwt-1 pc-1 reconnecting",
                                                  "jwt-1 pc-1 connected"}));
  EXPECT_EQ(ANCS_LAST_PUBLISHED.get(), "connected");
  // Several changes while one post is on its way: only the last one follows.
  b.hold("scanning");
  set_ancs_status(w.ancs, "scanning", true, false, std::nullopt, std::nullopt);
  b.wait_call("scanning");
  set_ancs_status(w.ancs, "pairing", true, false, std::nullopt, std::nullopt);
  set_ancs_status(w.ancs, "connecting", true, true, std::nullopt, std::nullopt);
  b.release();
  EXPECT_EQ(b.posted().back(), "jwt-1 pc-1 connecting");
  EXPECT_EQ(b.posted().size(), 5u);
}

TEST(Status, ARefusingBackendIsAskedLessAndLessOften) {
  testing::World w;
  Backend b;
  b.answer(false);
  // A session out of reach sets "reconnecting" again at every attempt.
  for (int i = 0; i < 10; ++i) set_ancs_status(w.ancs, "reconnecting", true, true, "P", std::nullopt);
  EXPECT_EQ(b.posted().size(), 1u);
  EXPECT_EQ(status_pause_for_testing(), std::chrono::seconds(5));
  end_status_pause_for_testing();
  EXPECT_EQ(b.posted().size(), 2u);
  EXPECT_EQ(status_pause_for_testing(), std::chrono::seconds(10));
  // Accepted: the next failure pauses as briefly as the first.
  b.answer(true);
  end_status_pause_for_testing();
  EXPECT_EQ(b.posted().size(), 3u);
  EXPECT_EQ(status_pause_for_testing(), std::chrono::seconds(0));
  b.answer(false);
  set_ancs_status(w.ancs, "connected", true, true, "P", std::nullopt);
  EXPECT_EQ(b.posted().size(), 4u);
  EXPECT_EQ(status_pause_for_testing(), std::chrono::seconds(5));
  // Sign-out does not wait for the pause.
  publish_ancs_off();
  EXPECT_EQ(b.posted().back(), "jwt-1 pc-1 off");
}

// Each post takes the token held when it is sent: a retry after a token
// refresh carries the new token, and once signed out with no token held a
// refused "off" is not posted again.
TEST(Status, EveryPostTakesTheTokenHeldWhenItIsSent) {
  testing::World w;
  Backend b;
  b.answer(false);
  set_ancs_status(w.ancs, "connected", true, true, "P", std::nullopt);
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-1 pc-1 connected"}));
  AUTH_SESSION.set(AuthSession{"jwt-2", "user-1"});  // refreshed during the pause
  end_status_pause_for_testing();
  EXPECT_EQ(b.posted().back(), "jwt-2 pc-1 connected");
  b.answer(true);
  AUTH_SESSION.set(AuthSession{"jwt-3", "user-1"});
  end_status_pause_for_testing();
  EXPECT_EQ(b.posted(), (std::vector<std::string>{"jwt-1 pc-1 connected", "jwt-2 pc-1 connected",
                                                  "jwt-3 pc-1 connected"}));

  // Sign-out: "off" goes once with the token still held; refused, and the
  // session ended, nothing more is posted, however often the pause ends.
  b.answer(false);
  publish_ancs_off();
  SIGNED_OUT.set(true);
  AUTH_SESSION.set(std::nullopt);
  EXPECT_EQ(b.posted().back(), "jwt-3 pc-1 off");
  for (int i = 0; i < 3; ++i) end_status_pause_for_testing();
  EXPECT_EQ(b.posted().size(), 4u);
  // Signed in again: the phase is reported with the new session's token.
  b.answer(true);
  SIGNED_OUT.set(false);
  AUTH_SESSION.set(AuthSession{"jwt-4", "user-1"});
  republish_ancs_status(w.ancs);
  EXPECT_EQ(b.posted().back(), "jwt-4 pc-1 connected");
  EXPECT_EQ(b.posted().size(), 5u) << ::testing::PrintToString(b.posted());
}

TEST(Status, TheRetryPauseDoublesUpToFiveMinutes) {
  using std::chrono::seconds;
  for (auto [failures, pause] : std::vector<std::pair<int, seconds>>{
           {1, seconds(5)}, {2, seconds(10)}, {3, seconds(20)}, {7, seconds(300)}, {1000, seconds(300)}})
    EXPECT_EQ(ancs_status_retry_delay(failures), pause) << failures;
}

TEST(Status, NoWindowStillStoresAndPublishes) {
  testing::World w;
  Backend b;
  APP_HANDLE.set(nullptr);
  set_ancs_status(w.ancs, "pairing", true, false, "P", "CODE 123456");
  EXPECT_EQ(ancs_get_status(w.ancs).message, "CODE 123456");
  EXPECT_EQ(b.posted().size(), 1u);
  EXPECT_TRUE(w.window->events().empty());
}

TEST(Status, ToastSwitch) {
  testing::World w;
  set_ancs_toasts(w.ancs, false);
  EXPECT_FALSE(w.ancs.ANCS_TOASTS_ENABLED.get());
  set_ancs_toasts(w.ancs, true);
  EXPECT_TRUE(w.ancs.ANCS_TOASTS_ENABLED.get());
}

}  // namespace
}  // namespace hl::ancs
