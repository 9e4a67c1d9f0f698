#include "pairing/pairing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "logging/testing/unproven_period.hpp"
#include "logging/unproven.hpp"

#include "pairing/feature.hpp"
#include "pairing/pairing_tokens.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/backend_waits.hpp"
#include "server/lan_server.hpp"
#include "server/testing/routes.hpp"
#include "server/testing/test_support.hpp"
#include "server/wire.hpp"

namespace hl::pairing {
namespace {

using nlohmann::json;
using server::testing::stdout_of;

// Until start-up stores the server's port, the QR code offers the default one.
TEST(PairingQr, PortStartsAtTheDefault) { EXPECT_EQ(QR_PORT.get(), 5000); }

class Pairing : public server::testing::LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    backend.answer("/auth/v1/user", 200, R"({"id":"user-1","email":"verified@example.com"})");
    backend.answer("/rest/v1/devices?on_conflict", 201, "");
    backend.answer("/rest/v1/rpc/pair_devices", 204, "");
    backend.answer("select=public_key", 200, R"([{"public_key":")" + phone_public + R"("}])");
  }
  const PcIdentity pc{kPc, "MYPC", 5000};

  json request(const std::string& jwt = "phone-jwt", std::int64_t ts_offset = 0) {
    return {{"pc_uuid", kPc},
            {"phone_uuid", kPhone},
            {"phone_public_key", phone_public},
            {"session_token_enc", json::parse(server::envelope_to_json(seal(session_key, R"({"jwt":")" + jwt + R"("})", ts_offset)))},
            {"user_id", kUser},
            {"user_email", "claimed@example.com"},
            {"device_name", "Test iPhone"}};
  }
  RouteReply pair(const json& body, std::string* printed = nullptr) {
    RouteReply reply;
    std::string out = stdout_of([&] {
      reply = post_pair(pc, body.dump());
      wait_for_blocking_pool();  // the completion's lines too
    });
    if (printed) *printed = out;
    return reply;
  }
};

TEST_F(Pairing, RefusalsAndTheirReplies) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    int status;
    std::string message;
    std::string line;  // a line the output contains ("" for none beyond the request line)
  };
  const std::vector<Case> cases = {
      {"neither phone uuid nor pc uuid", [](json& b) { b.erase("phone_uuid"); b["pc_uuid"] = "x"; }, 400,
       "Missing phone UUID", "❌ Pairing rejected: missing phone UUID"},
      {"pc uuid differs", [](json& b) { b["pc_uuid"] = "PC-2"; }, 400, "PC UUID mismatch",
       "❌ Pairing rejected: PC UUID mismatch: expected PC-UUID-1, got PC-2"},
      {"a line break in outside text stays on its line", [](json& b) { b["pc_uuid"] = "x\n✅ Paired with: evil"; },
       400, "PC UUID mismatch", "got x?✅ Paired with: evil\n"},
      {"no public key", [](json& b) { b.erase("phone_public_key"); }, 400, "Insecure pairing payload",
       "❌ Pairing rejected: missing sealed token / phone pubkey (old client?)"},
      {"no sealed token", [](json& b) { b.erase("session_token_enc"); }, 400, "Insecure pairing payload",
       "(old client?)"},
      {"sealed token null", [](json& b) { b["session_token_enc"] = nullptr; }, 400, "Bad sealed token", ""},
      {"public key not base64", [](json& b) { b["phone_public_key"] = "not base64!"; }, 400, "Key exchange failed",
       "❌ Pairing rejected: key derive failed: peer public key not base64"},
      {"sealed under another key",
       [this](json& b) {
         b["session_token_enc"] = json::parse(server::envelope_to_json(seal(testing_key(), R"({"jwt":"j"})")));
       },
       401, "Unauthorized", "🔒 Pairing rejected: sealed token wouldnt open (wrong keys / MITM?)"},
      {"stale sealed token",
       [this](json& b) {
         b["session_token_enc"] =
             json::parse(server::envelope_to_json(seal(session_key, R"({"jwt":"j"})", -60'000)));
       },
       401, "Unauthorized", "🔒 Pairing rejected: stale sealed token (60000ms off)"},
      {"not a sealed token",
       [this](json& b) { b["session_token_enc"] = json::parse(server::envelope_to_json(seal(session_key, "[]"))); },
       400, "Bad token payload", ""},
      {"claimed account differs", [](json& b) { b["user_id"] = "user-2"; }, 403,
       "This phone isn't signed in to the same account as this PC",
       "🔒 Pairing rejected: token isn't a live session for this account (jwt=\"user-1\" claimed=user-2 pc=\"user-1\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = request("jwt-" + c.name);
    c.edit(body);
    std::string printed;
    RouteReply reply = pair(body, &printed);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, json({{"message", c.message}, {"success", false}}).dump());
    EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    EXPECT_FALSE(CURRENT_SESSION.get());
    EXPECT_FALSE(E2E_SESSION_KEY.get());
  }
  EXPECT_FALSE(saved_session());
}

// Any host on the LAN can send pairing requests: a flood of them, each with a
// 60 KiB name and a PC id that is not this one, adds a few short lines to the
// log, not one with the whole name per request.
TEST_F(Pairing, AFloodOfRefusedRequestsAddsABoundedAmountOfLog) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "hl-pairing-flood";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = log_file_candidate(dir);
  std::vector<fs::path> candidates{file};
  ASSERT_TRUE(init_file_log(candidates));
  const std::uintmax_t before = fs::file_size(file);
  set_unproven_line_period_for_testing(std::chrono::hours(1));  // the whole flood falls within one period

  json body = request();
  body["device_name"] = std::string(61'440, 'n');
  body["pc_uuid"] = std::string(61'440, 'p');
  const std::string text = body.dump();
  const std::string printed = stdout_of([&] {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(post_pair(pc, text).status, 400);
  });
  close_file_log();
  const std::uintmax_t grown = fs::file_size(file) - before;
  EXPECT_LT(grown, 1024u);
  EXPECT_LT(printed.size(), 1024u);
  EXPECT_NE(printed.find("📱 Pairing request from: " + std::string(64, 'n') + "…\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("❌ Pairing rejected: PC UUID mismatch: expected PC-UUID-1, got " + std::string(64, 'p') + "…\n"),
            std::string::npos);
  fs::remove_all(dir);
}

TEST_F(Pairing, SucceedsAndRecordsTheDesktopAtTheBackend) {
  std::string printed;
  RouteReply reply = pair(request(), &printed);
  ASSERT_EQ(reply.status, 200) << printed;
  EXPECT_EQ(reply.body, R"({"device_name":"MYPC","message":"Paired successfully","port":5000,"success":true})");
  auto session = CURRENT_SESSION.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_email, "verified@example.com");
  EXPECT_EQ(session->device_type, "phone");
  EXPECT_EQ(session->device_name, "Test iPhone");
  EXPECT_EQ(session->peer_public_key, phone_public);
  EXPECT_EQ(session->paired_at, now_ms / 1000);
  EXPECT_EQ(LAST_PHONE_HEARTBEAT.get(), now_ms / 1000);
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
  EXPECT_EQ(E2E_PEER_KEY.get(), phone_public);
  ASSERT_TRUE(saved_session());
  EXPECT_EQ(saved_session()->peer_public_key, phone_public);
  EXPECT_EQ(events, std::vector<std::string>{"online"});
  EXPECT_NE(printed.find("✅ Saved Desktop to Supabase (devices table)"), std::string::npos);
  EXPECT_NE(printed.find("🔗 Mutual paired_to reference set (both rows linked)"), std::string::npos);

  // The desktop row and the link, with the phone's token.
  std::optional<http::HttpRequest> upsert, link;
  for (auto& r : backend.seen) {
    if (r.url.ends_with("/rest/v1/devices?on_conflict=device_uuid")) upsert = r;
    if (r.url.ends_with("/rest/v1/rpc/pair_devices")) link = r;
  }
  ASSERT_TRUE(upsert);
  ASSERT_TRUE(link);
  EXPECT_EQ(upsert->headers, (http::Headers{{"apikey", "pk"},
                                            {"authorization", "Bearer phone-jwt"},
                                            {"content-type", "application/json"},
                                            {"prefer", "resolution=merge-duplicates"}}));
  auto row = json::parse(upsert->body);
  EXPECT_EQ(row["device_uuid"], kPc);
  EXPECT_EQ(row["device_type"], "desktop");
  EXPECT_EQ(row["public_key"], base64_encode(x25519_public_key(desktop_key)));
  EXPECT_EQ(link->body, R"({"dev_a":"PHONE-UUID-1","dev_b":"PC-UUID-1"})");
}

TEST_F(Pairing, ReplayedPairingRequestIsRefused) {
  const json body = request();
  ASSERT_EQ(pair(body).status, 200);
  CURRENT_SESSION.set(std::nullopt);
  std::string printed;
  RouteReply again = pair(body, &printed);
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(printed.find("🔒 Pairing rejected: replayed sealed token"), std::string::npos);
  EXPECT_FALSE(CURRENT_SESSION.get());
}

TEST_F(Pairing, NoSignedInDesktopRefusesEveryPairing) {
  AUTH_SESSION.set(std::nullopt);
  std::string printed;
  EXPECT_EQ(pair(request(), &printed).status, 403);
  EXPECT_NE(printed.find("claimed=user-1 pc=None)"), std::string::npos);
}

TEST_F(Pairing, MissingDeviceNamePairsAsIphone) {
  json body = request();
  body.erase("device_name");
  std::string printed;
  ASSERT_EQ(pair(body, &printed).status, 200);
  EXPECT_EQ(printed.rfind("📱 Pairing request from: unknown\n", 0), 0u);
  EXPECT_EQ(CURRENT_SESSION.get()->device_name, "iPhone");
}

TEST_F(Pairing, AccountWithoutEmailKeepsTheClaimedOne) {
  backend.answer("/auth/v1/user", 200, R"({"id":"user-1","email":""})");
  ASSERT_EQ(pair(request()).status, 200);
  EXPECT_EQ(CURRENT_SESSION.get()->user_email, "claimed@example.com");
}

TEST_F(Pairing, BackendFailuresOfTheCompletionAreLoggedOnly) {
  backend.answer("/rest/v1/devices?on_conflict", 500, "boom");
  backend.answer("/rest/v1/rpc/pair_devices", 404, "");
  std::string printed;
  ASSERT_EQ(pair(request(), &printed).status, 200);
  EXPECT_NE(printed.find("❌ Pairing: failed to save device to Supabase: Supabase error 500 Internal Server Error: boom"),
            std::string::npos);
  EXPECT_NE(printed.find("⚠️ Pairing: failed to set mutual paired_to reference: Supabase RPC error 404 Not Found: "
                         "Unknown error"),
            std::string::npos);
  EXPECT_TRUE(CURRENT_SESSION.get());
}

TEST_F(Pairing, QrCodeWhenNamedPairsOnceWithinItsLifetime) {
  issue_pairing_token("qr-1", now_ms);
  json body = request("j1");
  body["token"] = "qr-1";
  EXPECT_EQ(pair(body).status, 200);
  body = request("j2");
  body["token"] = "qr-1";
  EXPECT_EQ(pair(body).status, 403);  // used
  issue_pairing_token("qr-2", now_ms - 60'000);
  body = request("j3");
  body["token"] = "qr-2";
  EXPECT_EQ(pair(body).status, 403);  // expired
  body = request("j4");
  body["token"] = "never-shown";
  EXPECT_EQ(pair(body).status, 403);
}

TEST_F(Pairing, ACodeThatIsNotTextCountsAsNone) {
  const std::pair<const char*, json> rows[] = {{"null", nullptr}, {"number", 42}, {"object", json::object()}};
  int n = 0;
  for (const auto& [name, value] : rows) {
    SCOPED_TRACE(name);
    json body = request("jn" + std::to_string(++n));
    body["token"] = value;
    EXPECT_EQ(pair(body).status, 200);
  }
}

TEST_F(Pairing, ARefusedAttemptLeavesTheCodeForTheNextOne) {
  issue_pairing_token("qr-1", now_ms);
  json body = request("jr1");
  body["token"] = "qr-1";
  body["user_id"] = "someone-else";  // the account check refuses this one
  RouteReply refused = pair(body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("same account"), std::string::npos);
  EXPECT_EQ(check_pairing_token("qr-1", now_ms), PairingTokenUse::accepted);
  body = request("jr2");
  body["token"] = "qr-1";
  EXPECT_EQ(pair(body).status, 200);
  EXPECT_EQ(check_pairing_token("qr-1", now_ms), PairingTokenUse::used);
}

// The pairing body is any JSON value, not a record: a key given twice is no
// error, and its last value is the one read.
TEST_F(Pairing, AKeyGivenTwiceReadsAsItsLastValue) {
  std::string body = request("jd").dump();
  body.insert(1, R"("device_name":"First name","phone_uuid":"not this one",)");
  RouteReply reply;
  stdout_of([&] { reply = post_pair(pc, body); });
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(CURRENT_SESSION.get()->device_name, "Test iPhone");
  EXPECT_EQ(CURRENT_SESSION.get()->phone_uuid, kPhone);
}

// A lookup the backend takes and never answers holds the pairing only for
// the backend reads' limit, and the token is refused.
TEST_F(Pairing, AnAccountLookupTheBackendNeverAnswersEndsAtTheReadLimit) {
  backend.silent("/auth/v1/user");
  shorten_backend_reads();
  EXPECT_TRUE(ends_within_the_limit(
      [&] { EXPECT_EQ(verify_account_token("t0", "192.168.1.20").error(), AccountRefusal::not_a_session); }));
  EXPECT_EQ(backend.count("/auth/v1/user"), 1u);
}

TEST_F(Pairing, AccountChecksAreCachedAndLimitedPerAddress) {
  const std::string phone = "192.168.1.20", other = "192.168.1.66";
  ASSERT_TRUE(verify_account_token("t0", phone));
  ASSERT_TRUE(verify_account_token("t0", phone));
  EXPECT_EQ(backend.count("/auth/v1/user"), 1u);
  now_ms += 299'000;
  ASSERT_TRUE(verify_account_token("t0", phone));
  EXPECT_EQ(backend.count("/auth/v1/user"), 1u);
  now_ms += 1'000;  // 300 s of age: a new lookup
  ASSERT_TRUE(verify_account_token("t0", phone));
  EXPECT_EQ(backend.count("/auth/v1/user"), 2u);

  now_ms += 20'000;
  // Another host spends its own lookups; the phone's are all still there.
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(verify_account_token("o" + std::to_string(i), other)) << i;
  EXPECT_EQ(verify_account_token("o11", other).error(), AccountRefusal::too_many);
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(verify_account_token("t" + std::to_string(i), phone)) << i;
  EXPECT_EQ(verify_account_token("t11", phone).error(), AccountRefusal::too_many);
  EXPECT_EQ(backend.count("/auth/v1/user"), 22u);
  now_ms += 10'000;  // the window has moved on
  EXPECT_TRUE(verify_account_token("t11", phone));
  backend.answer("/auth/v1/user", 401, R"({"message":"invalid JWT"})");
  EXPECT_EQ(verify_account_token("t12", phone).error(), AccountRefusal::not_a_session);
  // Only digests are kept.
  for (const auto& [digest, account] : ACCOUNT_CHECK_CACHE.get()) EXPECT_EQ(digest.size(), 64u);
}

// The table of addresses stays small however many hosts ask: the address
// that asked longest ago is forgotten first, never the one asking.
TEST_F(Pairing, TheLookupTableKeepsAFewHundredAddresses) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(verify_account_token("a" + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  }
  const auto table = ACCOUNT_CHECK_TIMES.get();
  EXPECT_LE(table.size(), 256u);
  EXPECT_TRUE(table.contains("10.0.1.49")) << "the latest";
}


// Whether `done` holds within 20 s, looked at every few milliseconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// One HTTP request from `from` (a loopback address of the test's choosing)
// to the server; the status of its answer, 0 when none came.
int http_status_from(const std::string& from, std::uint16_t port, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A request that is never answered fails the test instead of holding it.
  const timeval limit{30, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Hosts on the LAN seal pairing requests by the hundred (the PC's public
// key is in the QR code) with tokens the backend takes seconds to refuse.
// Their account checks wait beside the route workers and each address holds
// a few of those waits: the phone's other requests are answered and the
// phone itself pairs while the flood waits.
TEST_F(Pairing, AFakePairingFloodAndASlowBackendLeaveThePhoneAnsweredAndAbleToPair) {
  std::mutex m;
  std::condition_variable cv;
  bool backend_wakes = false;
  // The backend answers the phone while it holds the flood's lookups (each
  // connection on a thread of its own until the fixture's end).
  test_support::HttpPeer& slow_backend = test_support::settings_backend();
  slow_backend.serve_concurrently(true);
  slow_backend.handle_others([&](const test_support::PeerRequest& r) -> test_support::PeerReply {
    for (const auto& [name, value] : r.headers)
      if (name == "authorization" && value.find("flood") != std::string::npos) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return backend_wakes; });
        return {.status = 401, .body = R"({"message":"invalid JWT"})"};
      }
    return backend.reply_to(r);
  });
  server::register_routes(routes());
  server::register_routes({{.id = server::Route::health, .name = "GET /health", .method = "GET",
                            .segments = {"health"}, .exact = false, .body = server::BodyKind::none,
                            .body_limit = server::kNoBodyLimit,
                            .handler = [](const server::RouteContext&, const server::RoutedRequest&,
                                          const std::optional<PairingSession>&) {
                              return std::optional(server::LanReply::json(200, R"({"ok":true})"));
                            }}});
  PHONE_PROVEN_ADDRESS.set("127.0.0.1");  // the phone's earlier requests proved it
  set_this_pc_uuid(kPc);
  auto started = server::start_lan_server(
      server::LanServerConfig{.context = {"MYPC", 5000}, .bind_address = "127.0.0.1", .http_port = 0});
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = (*started)->port();

  // Eight hosts, four pairings each: more than the route workers.
  std::vector<std::string> bodies;
  for (int i = 0; i < 32; ++i) bodies.push_back(request("flood-" + std::to_string(i)).dump());
  const std::string phone_body = request("phone-jwt").dump();
  std::vector<int> flood_statuses(bodies.size());
  std::atomic<std::size_t> answered{0};
  std::vector<std::jthread> flood;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    flood.emplace_back([&, i] {
      flood_statuses[i] = http_status_from("127.0.0." + std::to_string(2 + i % 8), port, "POST", "/pair", bodies[i]);
      ++answered;
    });
  // Every place but the phone's share waits on the backend; the pairings
  // beyond them are answered at once.
  const std::size_t others_can_hold = server::kBackendWaitPlaces - server::kBackendWaitPlacesPerAddress;
  EXPECT_TRUE(eventually([&] { return answered == bodies.size() - others_can_hold; }));
  EXPECT_EQ(server::backend_waits_held(), others_can_hold);

  EXPECT_EQ(http_status_from("127.0.0.1", port, "GET", "/health"), 200) << "the phone's requests are answered";
  EXPECT_EQ(http_status_from("127.0.0.1", port, "POST", "/pair", phone_body), 200) << "the phone pairs";
  EXPECT_EQ(CURRENT_SESSION.get()->phone_uuid, kPhone);

  {
    std::lock_guard lock(m);
    backend_wakes = true;
  }
  cv.notify_all();
  wait_for_blocking_pool();  // the phone's completion is done with this test's backend
  flood.clear();
  (*started)->stop();
  server::clear_routes_for_testing();
  EXPECT_EQ(std::count(flood_statuses.begin(), flood_statuses.end(), 403), static_cast<long>(others_can_hold));
  EXPECT_EQ(std::count(flood_statuses.begin(), flood_statuses.end(), 503),
            static_cast<long>(bodies.size() - others_can_hold));
  EXPECT_EQ(server::backend_waits_held(), 0u);
}

}  // namespace
}  // namespace hl::pairing
