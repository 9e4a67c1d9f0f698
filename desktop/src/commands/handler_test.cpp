#include "commands/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <semaphore>
#include <vector>

#include "core/crypto.hpp"
#include "lib/account_steps.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"

namespace hl {
namespace {

const Key32 kKey = [] {
  Key32 k{};
  k.fill(0x42);
  return k;
}();
constexpr std::int64_t kNow = 1'765'000'000'000;
std::uint64_t g_seq = 1;

Envelope seal(std::string_view plaintext, std::int64_t ts = kNow, const Key32& key = kKey) {
  return *seal_envelope_with(key, Nonce12{9}, ts, as_bytes(plaintext), ++g_seq);
}

std::string cmd(std::string_view word) { return R"({"cmd":")" + std::string(word) + R"("})"; }

const PairingSession kSession{.user_id = "user-1", .user_email = "a@example.com", .phone_uuid = "phone-1",
                              .pc_uuid = "pc-1"};

class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// The account transitions the handler runs, recorded in order; the clean-up
// after a deleted account runs on the blocking pool and says so apart, and
// whether it waited for the phone's answer to go out first.
std::vector<std::string>* g_transitions = nullptr;
std::binary_semaphore g_answered{0};
std::binary_semaphore g_cleaned_up{0};
std::atomic<bool> g_cleaned_after_answer{false};

AccountSteps recording_steps() {
  using enum AccountTransition;
  return {
      {sign_out, "sign_out", [](TransitionRun&) { g_transitions->push_back("sign_out"); }},
      {sign_in, "sign_in", [](TransitionRun&) { g_transitions->push_back("sign_in"); }},
      {unpair, "unpair", [](TransitionRun&) { g_transitions->push_back("unpair"); }},
      {account_deleted, "account_deleted",
       [](TransitionRun&) {
         g_cleaned_after_answer = g_answered.try_acquire_for(std::chrono::seconds(30));
         g_cleaned_up.release();
       }},
      {phone_signed_out, "phone_signed_out", [](TransitionRun&) { g_transitions->push_back("phone_signed_out"); }},
  };
}

// Every effect the handler can have, recorded in order.
class PostCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_runtime(1, 1); }
  void SetUp() override {
    g_transitions = &calls;
    register_account_steps(recording_steps());
    E2E_SESSION_KEY.set(kKey);
    AUTH_SESSION.set(AuthSession{"jwt", "user-1"});
    APP_HANDLE.set(nullptr);
    MIRROR_STOP.set(false);
    calls.clear();
    CommandDeps d = default_command_deps();
    d.now_ms = [] { return kNow; };
    d.helper_power_request = [this](const std::string& w) { calls.push_back("helper " + w); return helper_takes; };
    d.end_mirror_session = [this] { calls.push_back("end mirror"); };
    d.in_app_action = [this](std::string_view w) -> std::expected<void, std::string> {
      calls.push_back("in-app " + std::string(w));
      if (lock_fails && w == "lock") return std::unexpected(std::string("lock failed (5)"));
      return {};
    };
    d.media_key_action = [this](std::string_view w) -> std::expected<void, std::string> {
      calls.push_back("media " + std::string(w));
      if (w == "media_playpause") return std::unexpected(std::string("There is no media player on the session bus."));
      if (w == "volume_down") return std::unexpected(std::string("The sound server could not be reached: Connection refused."));
      return {};
    };
    set_command_deps(d);
  }
  void TearDown() override {
    set_command_deps(default_command_deps());
    register_account_steps({});
    g_transitions = nullptr;
  }

  std::vector<std::string> calls;
  bool helper_takes = false;
  bool lock_fails = false;
};

TEST_F(PostCommand, StatusTable) {
  Key32 other = kKey;
  other[31] ^= 0x80;
  struct Case {
    const char* name;
    bool key;
    Envelope envelope;
    int status;
    std::string body;
  };
  const Envelope once = seal(cmd("lock"));
  const Case cases[] = {
      {"no session key", false, seal(cmd("lock")), 409, R"({"error":"no session key","success":false})"},
      {"other key", true, seal(cmd("lock"), kNow, other), 401, R"({"error":"unauthorized","success":false})"},
      {"bad nonce", true, Envelope{"AAAA", seal(cmd("lock")).c, kNow, 77}, 401, R"({"error":"unauthorized","success":false})"},
      {"not json", true, seal("lock"), 400, R"({"error":"bad payload","success":false})"},
      {"no cmd", true, seal(R"({"token":"ab"})"), 400, R"({"error":"bad payload","success":false})"},
      {"cmd not text", true, seal(R"({"cmd":5})"), 400, R"({"error":"bad payload","success":false})"},
      {"60000 behind", true, seal(cmd("lock"), kNow - 60'000), 200, R"({"error":null,"success":true})"},
      {"60000 ahead", true, seal(cmd("lock"), kNow + 60'000), 200, R"({"error":null,"success":true})"},
      {"60001 behind", true, seal(cmd("lock"), kNow - 60'001), 401, R"({"error":"stale","success":false})"},
      {"60001 ahead", true, seal(cmd("lock"), kNow + 60'001), 401, R"({"error":"stale","success":false})"},
      {"beyond 64 bits", true, seal(cmd("lock"), INT64_MIN), 401, R"({"error":"stale","success":false})"},
      {"first", true, once, 200, R"({"error":null,"success":true})"},
      {"replay", true, once, 401, R"({"error":"replay","success":false})"},
      {"unknown word", true, seal(cmd("Lock")), 200, R"({"error":"Unknown command","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E_SESSION_KEY.set(c.key ? std::optional<Key32>(kKey) : std::nullopt);
    EXPECT_EQ(post_command(c.envelope, kSession), (RouteReply{c.status, c.body}));
  }
}

TEST_F(PostCommand, StaleFarBeyondDoesNotOverflow) {
  // now is kNow; a ts at INT64_MAX is about 9.2e18 ms away.
  EXPECT_EQ(post_command(seal(cmd("lock"), INT64_MAX), kSession).body, R"({"error":"stale","success":false})");
}

TEST_F(PostCommand, WordDispatch) {
  struct Case {
    std::string word;
    bool helper_takes;
    bool lock_fails;
    std::string body;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"lock", true, false, R"({"error":null,"success":true})", {"in-app lock"}},  // never to the helper
      {"lock", false, true, R"j({"error":"lock failed (5)","success":false})j", {"in-app lock"}},
      {"shutdown", true, false, R"({"error":null,"ran_by":"helper","success":true})", {"helper shutdown"}},
      {"shutdown", false, false, R"({"error":null,"ran_by":"desktop","success":true})", {"helper shutdown", "in-app shutdown"}},
      {"sleep", false, false, R"({"error":null,"ran_by":"desktop","success":true})", {"helper sleep", "in-app sleep"}},
      {"hibernate", false, false, R"({"error":null,"ran_by":"desktop","success":true})", {"helper hibernate", "in-app hibernate"}},
      {"restart", true, false, R"({"error":null,"ran_by":"helper","success":true})", {"helper restart"}},
      {"volume_up", false, false, R"({"error":null,"success":true})", {"media volume_up"}},
      {"volume_down", false, false, R"({"error":"The sound server could not be reached: Connection refused.","success":false})",
       {"media volume_down"}},
      {"media_mute", false, false, R"({"error":null,"success":true})", {"media media_mute"}},
      {"media_next", false, false, R"({"error":null,"success":true})", {"media media_next"}},
      {"media_prev", false, false, R"({"error":null,"success":true})", {"media media_prev"}},
      // The phone is told why.
      {"media_playpause", false, false, R"({"error":"There is no media player on the session bus.","success":false})",
       {"media media_playpause"}},
      {"mirror_stop", false, false, R"({"error":null,"success":true})", {"end mirror"}},
      {"phone_signed_out", false, false, R"({"error":null,"success":true})", {"phone_signed_out"}},
      // The helper's clean-up follows on the blocking pool.
      {"account_deleted", false, false, R"({"error":null,"success":true})", {"sign_out", "unpair"}},
      {" lock", false, false, R"({"error":"Unknown command","success":false})", {}},
      {"", false, false, R"({"error":"Unknown command","success":false})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    calls.clear();
    MIRROR_STOP.set(false);
    helper_takes = c.helper_takes;
    lock_fails = c.lock_fails;
    EXPECT_EQ(post_command(seal(cmd(c.word)), kSession), (RouteReply{200, c.body}));
    EXPECT_EQ(calls, c.calls);
    // Screen mirroring's own step ends its session at the phone's sign-out.
    EXPECT_EQ(MIRROR_STOP.get(), c.word == "mirror_stop");
    if (c.word == "account_deleted") {
      g_answered.release();
      EXPECT_TRUE(g_cleaned_up.try_acquire_for(std::chrono::seconds(30)));
      EXPECT_TRUE(g_cleaned_after_answer) << "the phone waited for the helper's clean-up";
    }
  }
  EXPECT_FALSE(g_cleaned_up.try_acquire()) << "the clean-up ran for another word";

  // The phone stopped waiting while the helper was asked: the word it was
  // told failed is not carried out in-app.
  calls.clear();
  helper_takes = false;
  EXPECT_EQ(post_command(seal(cmd("shutdown")), kSession, [] { return false; }),
            (RouteReply{200, R"({"error":"the phone had stopped waiting","success":false})"}));
  EXPECT_EQ(calls, std::vector<std::string>{"helper shutdown"});
}

TEST_F(PostCommand, SessionHandoff) {
  auto handle = std::make_shared<RecordingHandle>();
  const std::string hex20(20, 'a'), hex200(200, 'F');
  struct Case {
    const char* name;
    std::string body;  // plaintext
    std::optional<std::string> user;  // signed-in account
    bool window;
    std::string reply;
  };
  const Case cases[] = {
      {"no token", R"({"cmd":"session_handoff"})", "user-1", true, R"({"error":"bad token","success":false})"},
      {"19 bytes", R"({"cmd":"session_handoff","token":")" + std::string(19, 'a') + "\"}", "user-1", true,
       R"({"error":"bad token","success":false})"},
      {"201 bytes", R"({"cmd":"session_handoff","token":")" + std::string(201, 'a') + "\"}", "user-1", true,
       R"({"error":"bad token","success":false})"},
      {"not hex", R"({"cmd":"session_handoff","token":")" + std::string(19, 'a') + "g\"}", "user-1", true,
       R"({"error":"bad token","success":false})"},
      {"signed out", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", std::nullopt, true,
       R"({"error":"different account","success":false})"},
      {"other account", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", "user-2", true,
       R"({"error":"different account","success":false})"},
      {"no window", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", "user-1", false,
       R"({"error":null,"success":false})"},
      {"20 bytes", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", "user-1", true,
       R"({"error":null,"success":true})"},
      {"200 bytes", R"({"cmd":"session_handoff","token":")" + hex200 + "\"}", "user-1", true,
       R"({"error":null,"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle->events.clear();
    AUTH_SESSION.set(c.user ? std::optional<AuthSession>(AuthSession{"jwt", *c.user}) : std::nullopt);
    APP_HANDLE.set(c.window ? handle : nullptr);
    EXPECT_EQ(post_command(seal(c.body), kSession).body, c.reply);
    const bool emitted = c.reply == R"({"error":null,"success":true})";
    ASSERT_EQ(handle->events.size(), emitted ? 1u : 0u);
    if (emitted) {
      EXPECT_EQ(handle->events[0].first, "hl:session-handoff");
      const std::string token = std::string(c.name) == "20 bytes" ? hex20 : hex200;
      EXPECT_EQ(handle->events[0].second, R"({"token":")" + token + R"(","uid":"user-1"})");
    }
  }
  APP_HANDLE.set(nullptr);
}

TEST(IsHex, Table) {
  const std::map<std::string, bool> cases = {
      {"", true}, {"0123456789abcdefABCDEF", true}, {"g", false}, {" a", false}, {"é", false}};
  for (const auto& [text, hex] : cases) EXPECT_EQ(is_hex(text), hex) << text;
}

TEST_F(PostCommand, ExecuteCommandFromTheWindow) {
  struct Case {
    std::string command;
    std::expected<std::string, std::string> result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"lock", R"({"command":"lock","success":true})", {"in-app lock"}},
      {"shutdown", R"({"command":"shutdown","success":true})", {"in-app shutdown"}},  // no helper
      {"volume_up", R"({"command":"volume_up","success":true})", {"media volume_up"}},
      {"media_playpause", R"({"command":"media_playpause","success":false})", {"media media_playpause"}},
      {"mirror_stop", std::unexpected(std::string("Unknown command")), {}},
      {"account_deleted", std::unexpected(std::string("Unknown command")), {}},
      {"session_handoff", std::unexpected(std::string("Unknown command")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    calls.clear();
    EXPECT_EQ(execute_command(c.command), c.result);
    EXPECT_EQ(calls, c.calls);
  }
  lock_fails = true;
  EXPECT_EQ(execute_command("lock"), std::unexpected(std::string("lock failed (5)")));
  EXPECT_EQ(execute_command_args(R"({"command":"volume_up"})"), R"({"command":"volume_up","success":true})");
  EXPECT_FALSE(execute_command_args(R"({"command":1})"));
  EXPECT_FALSE(execute_command_args("[]"));
}

}  // namespace
}  // namespace hl
