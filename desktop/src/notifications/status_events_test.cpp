/*
 * Checks the event request's exact shape, then posts events through a recording sender instead of
 * the network. The fixture sets the global account and pairing before each test, and a mutex with
 * a condition variable guards the recorded requests, because kinds other than "shutdown" arrive
 * from another thread.
 */
#include "notifications/status_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/globals.hpp"

namespace hl {
namespace {

const PairingSession kSession{.user_id = "u-1", .user_email = "a@b.c", .phone_uuid = "ph", .pc_uuid = "pc-9"};

TEST(StatusEvent, RequestShape) {
  auto r = status_event_request("http://127.0.0.1:9", "tok", "online", kSession, "MYPC");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/functions/v1/desktop-status-notification");
  EXPECT_EQ(r.headers, (http::Headers{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
  // The keys come out in alphabetical order because nlohmann::json sorts them, so the whole text
  // can be compared.
  EXPECT_EQ(r.body, R"({"device_name":"MYPC","event_type":"online","pc_uuid":"pc-9","user_id":"u-1"})");
  EXPECT_EQ(r.timeout, kStatusEventTimeout);
  EXPECT_EQ(status_event_request("x", "t", "shutdown", kSession, "n").timeout, kShutdownEventTimeout);
}

class PostEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VITE_SUPABASE_URL", "http://127.0.0.1:9", 1);
    // These globals outlive a test, so they are set again each time; one test clears them.
    AUTH_SESSION.set(AuthSession{"jwt-1", "u-1"});
    CURRENT_SESSION.set(kSession);
  }
  // Records each request it is handed; answers 500.
  StatusSender recorder() {
    // Captures the fixture by pointer, so a test posting from another thread has to wait for the
    // request before it ends.
    return [this](const http::HttpRequest& r) -> std::expected<http::HttpResponse, std::string> {
      std::lock_guard lock(m_);
      sent_.push_back(r);
      cv_.notify_all();
      return http::HttpResponse{.status = 500};
    };
  }
  std::vector<http::HttpRequest> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    // After 10 s without n requests this gives up and returns what has arrived, so callers check
    // the size themselves.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<http::HttpRequest> sent_;
};

TEST_F(PostEvent, NothingWithoutAccountOrPairing) {
  AUTH_SESSION.set(std::nullopt);
  post_notification_event("shutdown", recorder());
  AUTH_SESSION.set(AuthSession{"jwt-1", "u-1"});
  CURRENT_SESSION.set(std::nullopt);
  post_notification_event("shutdown", recorder());
  // "shutdown" is used here because it sends on the calling thread: a wrongly sent event would
  // already be recorded, with no wait or lock needed.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PostEvent, ShutdownIsSentBeforeReturning) {
  post_notification_event("shutdown", recorder());
  ASSERT_EQ(sent_.size(), 1u);  // no waiting: already sent
  EXPECT_EQ(sent_[0].headers[0].second, "Bearer jwt-1");
  EXPECT_NE(sent_[0].body.find(R"("event_type":"shutdown")"), std::string::npos);
}

TEST_F(PostEvent, OtherKindsAreSentFromTheirOwnThread) {
  post_notification_event("online", recorder());
  auto sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("event_type":"online")"), std::string::npos);
}

}  // namespace
}  // namespace hl
