/*
 * Calls get_health directly with tokens made by the fixture, then reads the effects back from the
 * globals it writes and from an application handle that records events. The clock is the fixture's
 * now_ms, moved by hand, so pauses between heartbeats take no real time. Theme, port and
 * signed-out flag are globals too, which is why tests set them before use or put them back. The
 * remaining tests pin the status text, the theme names and the sealed bytes without going through
 * a request.
 */
#include "health/health.hpp"

#include <nlohmann/json.hpp>

#include "pairing_session/phone_presence.hpp"
#include "server/raw_connection.hpp"
#include "server/testing/test_support.hpp"
#include "server/wire.hpp"

namespace hl::health {
namespace {

using namespace hl::server;
using server::testing::stdout_of;

// Joins event and payload with a space into one string, so a presence event is recorded as
// "hl:presence null".
class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event) + " " + std::string(payload));
  }
  std::vector<std::string> events;
};

class Health : public server::testing::LanFixture {
 protected:
  // The base fixture goes first, since the pairing and keys stored here come from it. The theme is
  // reset because another test may have left a different one in the global.
  void SetUp() override {
    LanFixture::SetUp();
    handle = std::make_shared<RecordingHandle>();
    APP_HANDLE.set(handle);
    CURRENT_SESSION.set(pairing());
    E2E_SESSION_KEY.set(session_key);
    E2E_PEER_KEY.set(phone_public);
    set_ui_theme("aurora");
  }
  void TearDown() override {
    APP_HANDLE.set(nullptr);
    LanFixture::TearDown();
  }
  // Sends one accepted request with a newly made token for GET /health. The reply is assigned
  // through the capture because the call runs inside stdout_of. The peer is left out and so stays
  // empty.
  LanReply beat(std::optional<std::string> bye = std::nullopt, std::optional<std::uint64_t> interval = 2500) {
    LanReply reply;
    stdout_of([&] {
      reply = get_health(kPc, HealthRequest{token(claim("GET", "/health")), std::string(kPhone), bye, interval});
    });
    return reply;
  }
  std::size_t presence_count() const {
    // Matches the whole string, so an hl:presence with another payload would not be counted.
    return static_cast<std::size_t>(std::ranges::count(handle->events, std::string("hl:presence null")));
  }
  std::shared_ptr<RecordingHandle> handle;
};

TEST_F(Health, RepliesByCase) {
  // The reply reports whole seconds while the fixture's clock counts milliseconds.
  const std::int64_t now = now_ms / 1000;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> token;  // "<valid>" mints a good one
    int status;
    std::string body;
  };
  const std::string ts = std::to_string(now);
  const std::vector<Case> cases = {
      {"no token", {}, std::nullopt, 200,
       R"({"auth":3,"service":"Harborlume Desktop","status":"ok","timestamp":)" + ts + "}"},
      {"empty token is no token", {}, "", 200,
       R"({"auth":3,"service":"Harborlume Desktop","status":"ok","timestamp":)" + ts + "}"},
      {"no token while signed out", [] { SIGNED_OUT.set(true); }, std::nullopt, 200,
       R"({"auth":3,"service":"Harborlume Desktop","status":"ok","timestamp":)" + ts + "}"},
      {"refused token", {}, "hl1.x.y.1.2", 403, R"({"auth":3,"status":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the signed-out case before the next one, so the refused token is tried while signed
    // in.
    SIGNED_OUT.set(false);
    if (c.arrange) c.arrange();
    LanReply reply;
    stdout_of([&] { reply = get_health(kPc, HealthRequest{c.token, std::string(kPhone), std::nullopt, 5}); });
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_type, "application/json");
  }
  // None of these requests had an accepted token, so none may leave a heartbeat or raise a
  // presence event.
  EXPECT_FALSE(LAST_PHONE_HEARTBEAT.get());
  EXPECT_TRUE(handle->events.empty());
}

TEST_F(Health, HeartbeatSealsTheStatus) {
  add_power_supply("BAT0", {{"type", "Battery"}, {"capacity", "85"}, {"status", "Charging"}});
  MIRROR_INGEST_PORT.set(5002);
  set_ui_theme("graphite");
  // Read before the request: the envelope must carry this very number, and the second reply the
  // one after it.
  const std::uint64_t seq_before = ENVELOPE_SEQ.load();
  LanReply reply = beat();
  ASSERT_EQ(reply.status, 200);
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["auth"], 3);
  EXPECT_EQ(body["service"], "Harborlume Desktop");
  EXPECT_EQ(body["status"], "ok");
  const std::string sealed = body["sealed"].dump();
  auto envelope = envelope_from_json(sealed);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->seq, seq_before);
  auto plain = open_envelope(session_key, *envelope);
  ASSERT_TRUE(plain);
  // The level is stored as a double, so a capacity of 85 is written as 85.0. The keys are in the
  // json object's sorted order.
  EXPECT_EQ(*plain,
            R"({"auth":3,"authed":true,"battery_level":85.0,"is_charging":true,"mirror_port":5002,)"
            R"("service":"Harborlume Desktop","status":"ok","theme":"graphite","timestamp":)" +
                std::to_string(now_ms / 1000) + "}");
  EXPECT_EQ(LAST_PHONE_HEARTBEAT.get(), now_ms / 1000);
  EXPECT_EQ(HEARTBEAT_INTERVAL.get(), 2500u);
  // The first heartbeat after setup has none before it, which is what raises the event.
  EXPECT_EQ(presence_count(), 1u);
  // The next sealed reply takes the next seq.
  LanReply second = beat();
  const std::string sealed_next = nlohmann::json::parse(second.body)["sealed"].dump();
  auto e2 = envelope_from_json(sealed_next);
  EXPECT_EQ(e2->seq, seq_before + 1);
  MIRROR_INGEST_PORT.set(0);
}

TEST_F(Health, StatusObjectWithoutBattery) {
  EXPECT_EQ(health_status_json(10, std::nullopt, false, 0, "aurora"),
            R"({"auth":3,"authed":true,"battery_level":null,"is_charging":false,"mirror_port":0,)"
            R"("service":"Harborlume Desktop","status":"ok","theme":"aurora","timestamp":10})");
}

TEST_F(Health, PresenceOnFirstContactAfterAPauseAndAfterGoodbye) {
  struct Step {
    // Added to the clock on top of the earlier steps, so the requests fall at 0, 5, 13, 22, 23, 24
    // and 25 seconds.
    std::int64_t advance_ms;
    std::optional<std::string> bye;
    // The total since the start of the test, not the events of this step. The last step raises it
    // from 3 to 4 only one second after the goodbye, because the goodbye cleared the stamp.
    std::size_t presence_after;
  };
  const std::vector<Step> steps = {
      {0, std::nullopt, 1},      // first contact
      {5'000, std::nullopt, 1},  // 5 s later: nothing
      {8'000, std::nullopt, 1},  // 8 s after the last stamp: nothing
      {9'000, std::nullopt, 2},  // 9 s: again
      {1'000, "true", 2},        // not a goodbye: an ordinary beat
      {1'000, "1", 3},           // goodbye
      {1'000, std::nullopt, 4},  // the next beat after a goodbye
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now_ms += steps[i].advance_ms;
    LanReply reply = beat(steps[i].bye);
    EXPECT_EQ(presence_count(), steps[i].presence_after);
    // An empty optional compares unequal to "1", so ordinary beats skip these checks.
    if (steps[i].bye == "1") {
      EXPECT_EQ(reply.body, R"({"auth":3,"bye":true,"status":"ok"})");
      EXPECT_FALSE(LAST_PHONE_HEARTBEAT.get());
    }
  }
}

TEST_F(Health, SealFailureAnswers503AfterStamping) {
  // A failing random generator makes the seal fail: 503, after the stamp.
  update_server_deps([](ServerDeps& d) { d.random_nonce = [](Nonce12&) { return false; }; });
  LanReply reply = beat(std::nullopt, std::nullopt);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"auth":3,"status":"unavailable"})");
  // The phone did make contact, so its stamp stands although it got no status.
  EXPECT_EQ(LAST_PHONE_HEARTBEAT.get(), now_ms / 1000);
  // The request carried no interval, and that absence is what gets stored.
  EXPECT_FALSE(HEARTBEAT_INTERVAL.get());
}

TEST(Theme, KeepsOnlyKnownNames) {
  // Cases run in order on the same global: "Graphite" comes right after "graphite", which shows
  // that an unknown name resets the theme instead of keeping the last one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"light", "light"},       {"windows", "windows"}, {"seafloor", "seafloor"}, {"graphite", "graphite"},
      {"Graphite", "aurora"},   {"dark", "aurora"},     {"", "aurora"},           {"aurora", "aurora"}};
  for (const auto& [in, out] : cases) {
    set_ui_theme(in);
    EXPECT_EQ(ui_theme(), out) << in;
  }
}

// The sealed status bytes, pinned against an independent AES-GCM.
TEST(HealthVector, SealedStatusBytes) {
  // Every input is fixed here (status text, key, nonce, time and sequence number), so the envelope
  // must match byte for byte. Adding or renaming a status field changes the expected string below
  // as well.
  const std::string status = health_status_json(10, std::nullopt, false, 0, "aurora");
  Nonce12 nonce{};
  nonce.fill(9);
  auto sealed = seal_envelope_with(server::testing::fixed_key(3), nonce, 1'800'000'000'000, as_bytes(status), 1);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(envelope_to_json(*sealed),
            R"({"n":"CQkJCQkJCQkJCQkJ","c":"L6sJv8QfjrkIuLzTHX+O5/KSp1GB5x1mj6ogLsIwm48ffbkX2QKz5g1jCzggDbATyv09TwezHmZtjh1Rm7r95BUL2weEXfh/U1w1VH03Gd2utCov98Md2LrmVvafvSVtOqwzrUsLFr4wSM18CWydCQjnWbJzHCMWgqukrFkKcEHCyT6rA9qJlruAlMYo9lPKZXEmQxaTRRm4Xa9DiNl8/Ws/WPddx/GafAaBZjej","ts":1800000000000,"seq":1})");
}

}  // namespace
}  // namespace hl::health
