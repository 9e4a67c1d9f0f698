/*
 * Checks the answers the window gets about the paired phone, against exact JSON text where key
 * order matters and field by field elsewhere. The status queries take no session or heartbeat as
 * arguments: each test first sets shared values such as CURRENT_SESSION and LAST_PHONE_HEARTBEAT,
 * then calls the query, so the order of those steps matters. The last test follows a pairing code
 * from the QR payload through both of its JSON forms to its claim.
 */
#include "pairing/window_queries.hpp"

#include <nlohmann/json.hpp>
#include <regex>

#include "pairing/pairing_tokens.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/testing/test_support.hpp"

namespace hl::pairing {
namespace {

using nlohmann::json;

class Commands : public server::testing::LanFixture {};

TEST_F(Commands, ConnectionStatusFollowsTheHeartbeat) {
  // Heartbeats are kept in seconds while the fixture's clock is in milliseconds.
  const std::int64_t now = now_ms / 1000;
  struct Case {
    std::string name;
    bool paired;
    std::optional<std::int64_t> heartbeat_age;
    std::string connection;
    std::string device_status;
  };
  // The cases sit on both sides of the limit: an age of 44 is below 45 and connected, 45 is not
  // below it and offline. An age of -10 puts the heartbeat at now + 10, which still counts as
  // connected.
  const std::vector<Case> cases = {
      {"no pairing", false, std::nullopt,
       R"({"connected_devices":0,"has_paired_devices":false,"status":"no_devices","total_devices":0})", ""},
      {"never heard", true, std::nullopt,
       R"({"connected_devices":0,"has_paired_devices":true,"status":"offline","total_devices":1})", "offline"},
      {"44 s ago", true, 44,
       R"({"connected_devices":1,"has_paired_devices":true,"status":"connected","total_devices":1})", "connected"},
      {"45 s ago", true, 45,
       R"({"connected_devices":0,"has_paired_devices":true,"status":"offline","total_devices":1})", "offline"},
      {"from the future", true, -10,
       R"({"connected_devices":1,"has_paired_devices":true,"status":"connected","total_devices":1})", "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are set in every case, to none where the case has none, so that nothing carries
    // over from the case before.
    CURRENT_SESSION.set(c.paired ? std::optional(pairing()) : std::nullopt);
    LAST_PHONE_HEARTBEAT.set(c.heartbeat_age ? std::optional(now - *c.heartbeat_age) : std::nullopt);
    EXPECT_EQ(get_connection_status(), c.connection);
    if (!c.paired) {
      EXPECT_EQ(get_paired_devices(), "[]");
      EXPECT_EQ(get_connected_device_info(), "null");
      continue;
    }
    EXPECT_EQ(get_paired_devices(),
              R"([{"device_name":"Test iPhone","paired_at":1700000000,"phone_uuid":"PHONE-UUID-1","status":")" +
                  c.device_status + R"(","user_email":"me@example.com","user_id":"user-1"}])");
    // The expected last_seen is the pairing time in every paired case, whatever the heartbeat's
    // age.
    EXPECT_EQ(get_connected_device_info(),
              R"({"battery_level":null,"connection_type":"wifi","device_name":"Test iPhone","last_seen":1700000000})");
  }
}

TEST_F(Commands, ServerStatusReportsItsState) {
  // With LAN_IP empty the answer falls back to the start-up address passed in; once LAN_IP is set
  // below, it wins over that address.
  LAN_IP.set("");
  MDNS_ACTIVE.set(true);
  auto status = json::parse(get_server_status({kPc, "192.168.1.20", 5000}));
  EXPECT_EQ(status["active_session"], nullptr);
  EXPECT_EQ(status["lan_ip"], "192.168.1.20");
  EXPECT_EQ(status["last_heartbeat"], nullptr);
  EXPECT_EQ(status["last_heartbeat_interval"], nullptr);
  EXPECT_EQ(status["mdns_active"], true);
  EXPECT_EQ(status["pc_uuid"], kPc);
  EXPECT_EQ(status["port"], 5000);
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["e2e_public_key"], base64_encode(x25519_public_key(desktop_key)));
  // A 32-byte X25519 key takes 11 base64 groups of 4 characters, padding included: 44.
  EXPECT_EQ(status["e2e_public_key"].get<std::string>().size(), 44u);

  CURRENT_SESSION.set(pairing());
  LAST_PHONE_HEARTBEAT.set(123);
  LAN_IP.set("10.0.0.5");
  status = json::parse(get_server_status({kPc, "192.168.1.20", 5000}));
  EXPECT_EQ(status["active_session"].dump(),
            R"({"device_name":"Test iPhone","paired_at":1700000000,"user_email":"me@example.com"})");
  EXPECT_EQ(status["lan_ip"], "10.0.0.5");
  EXPECT_EQ(status["last_heartbeat"], 123);
  EXPECT_EQ(status["last_heartbeat_interval"], nullptr);
  MDNS_ACTIVE.set(false);
  LAN_IP.set("");
}

TEST_F(Commands, PairingQrPayloadForm) {
  // Codes of earlier tests are past their lifetime at this test's clock: the
  // first code issued here drops them.
  const std::size_t earlier = pairing_token_count();
  EXPECT_EQ(build_pairing_qr(5000, kPc, "MYPC", std::nullopt).error(), "No LAN IP found");
  // A refused request must leave no code behind.
  EXPECT_EQ(pairing_token_count() - earlier, 0u);

  auto a = build_pairing_qr(5000, kPc, "MYPC", "192.168.1.20");
  auto b = build_pairing_qr(5000, kPc, "MYPC", "192.168.1.20");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pairing_token_count(), 2u);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->session_token, b->session_token);
  // The fixed 4 is the UUID's version, and 8, 9, a or b its variant.
  EXPECT_TRUE(std::regex_match(a->token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(a->session_token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(a->expires_at, now_ms / 1000 + 60);

  const std::string object = pairing_qr_object(*a);
  EXPECT_EQ(object, R"({"expires_at":)" + std::to_string(a->expires_at) +
                        R"(,"pc_device_name":"MYPC","pc_ip":"192.168.1.20","pc_uuid":"PC-UUID-1","port":5000,)"
                        R"("session_token":")" + a->session_token + R"(","token":")" + a->token + R"("})");
  // generate_qr_code: a JSON string holding the record in its declared order.
  const std::string inner = json::parse(pairing_qr_text(*a)).get<std::string>();
  // One parse of the text gives a string, not an object; the record is inside it.
  EXPECT_EQ(inner, R"({"pc_ip":"192.168.1.20","port":5000,"pc_uuid":"PC-UUID-1","pc_device_name":"MYPC","token":")" +
                       a->token + R"(","session_token":")" + a->session_token + R"(","expires_at":)" +
                       std::to_string(a->expires_at) + "}");
  // Parsed objects compare without regard to key order, so this shows that both forms carry the
  // same values.
  EXPECT_EQ(json::parse(inner), json::parse(object));
  // Its code pairs once.
  EXPECT_EQ(claim_pairing_token(a->token, now_ms), PairingTokenUse::accepted);
  // The clock is the same for both claims, so the second is refused for use, not for age.
  EXPECT_EQ(claim_pairing_token(a->token, now_ms), PairingTokenUse::used);
}

}  // namespace
}  // namespace hl::pairing
