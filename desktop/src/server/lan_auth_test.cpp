/*
 * Checks which LAN requests the desktop accepts as its paired phone's, comparing both the returned
 * pairing and the exact line printed. The tests load process-wide holders (current pairing,
 * session key, desktop account, signed-out flag) and then mint tokens or seal envelopes with
 * helpers from the fixture, whose clock and backend answers they control. Most call
 * check_lan_token through one helper; others go through lan_token_opens, the two route filters, or
 * run_route with handlers put in for the test. Because the holders are shared, table-driven tests
 * either reset them before each row or rely on the rows running in order.
 */
#include "server/lan_auth.hpp"

#include "app/features.hpp"

#include "pairing_session/phone_presence.hpp"
#include "server/lan_routes.hpp"

#include "server/sealed.hpp"
#include "server/session_key.hpp"
#include "server/testing/routes.hpp"
#include "server/testing/test_support.hpp"

namespace hl::server {
namespace {

using testing::stdout_of;

// The peer defaults to a known address, so a token that passes through this helper also moves
// PHONE_PROVEN_ADDRESS unless the caller passes nullopt.
class LanAuth : public testing::LanFixture {
 protected:
  // Runs the check as the /download_info filter would, returning the line(s).
  std::string check(const std::optional<std::string>& tok, const std::optional<std::string>& device,
                    std::optional<PairingSession>* out = nullptr, const std::optional<std::string>& pc = std::nullopt,
                    const std::string& path = "/download_info",
                    const std::optional<std::string>& peer = std::string("192.168.1.20:50123")) {
    std::optional<PairingSession> result;
    // The method is fixed to GET, so a wrong-method case has to mint its claim for POST. The
    // result is assigned inside the lambda, which lets one call yield both the line and the
    // pairing.
    std::string printed =
        stdout_of([&] { result = check_lan_token(tok, device, pc, std::string("GET"), path, peer); });
    // Callers that compare just the printed line leave out null.
    if (out) *out = result;
    return printed;
  }
};

// Each row expects no pairing and one exact line, or silence. The rows share one valid pairing and
// key, so a refusal comes from what the row itself changes.
TEST_F(LanAuth, RefusalsInTheirOrder) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  // Matches the key the backend will hand out below, so a refresh during this test finds nothing
  // new and leaves the session key alone.
  E2E_PEER_KEY.set(phone_public);
  // This is the claim's text, not yet a token: token() seals it, optionally with a time offset in
  // milliseconds and another key.
  const std::string good = claim("GET", "/download_info");
  const Key32 wrong = testing::fixed_key(55);
  // An empty arrange means the row needs no change of state beyond the common reset in the loop.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> token;
    std::optional<std::string> device;
    std::string line;  // "" for a silent refusal
  };
  // The time limit excludes its end: 60,000 ms off is refused in both directions, while the tests
  // further down pass a token 59,999 ms old. The printed figure is now minus the token's time, so
  // a token from 60,000 ms ahead reads -60000.
  const std::vector<Case> cases = {
      {"signed out", [] { SIGNED_OUT.set(true); }, token(good), kPhone, "🔒 Request refused: desktop is signed out\n"},
      {"device id absent", {}, token(good), std::nullopt, ""},
      {"device id of 65 characters", {}, token(good), std::string(65, 'a'), ""},
      {"device id with an underscore", {}, token(good), "PHONE_1", ""},
      {"token absent", {}, std::nullopt, kPhone, ""},
      {"six parts", {}, token(good) + ".7", kPhone, "🔒 LAN auth: malformed token\n"},
      {"HL1 prefix", {}, "HL1.a.b.1.2", kPhone, "🔒 LAN auth: malformed token\n"},
      {"ts 12a", {}, "hl1.a.b.12a.2", kPhone, "🔒 LAN auth: malformed token\n"},
      {"60000 ms old", {}, token(good, -60'000), kPhone, "🔒 LAN auth: stale token (60000ms off)\n"},
      {"60000 ms ahead", {}, token(good, 60'000), kPhone, "🔒 LAN auth: stale token (-60000ms off)\n"},
      {"another phone, no PC id", {}, token(good), "OTHER-PHONE", ""},
      {"paired under another account", [] { AUTH_SESSION.set(AuthSession{"desk-jwt", "user-2"}); }, token(good), kPhone,
       "🔒 LAN auth: phone is paired under a different account than this desktop\n"},
      {"wrong key and no access token", [] { AUTH_SESSION.set(std::nullopt); }, token(good, 0, &wrong), kPhone,
       "🔒 LAN auth: token wouldnt open (not the paired phone?)\n"},
      {"wrong key, refresh finds the same key", {}, token(good, 0, &wrong), kPhone,
       "🔒 LAN auth: token wouldnt open (not the paired phone?)\n"},
      {"not a claim", {}, token("[1,2,3]"), kPhone, "🔒 LAN auth: not a LAN token\n"},
      {"other method", {}, token(claim("POST", "/download_info")), kPhone,
       "🔒 LAN auth: token was minted for a different request\n"},
      {"other path", {}, token(claim("GET", "/download_done")), kPhone,
       "🔒 LAN auth: token was minted for a different request\n"},
      {"other device", {}, token(claim("GET", "/download_info", "PHONE-2")), kPhone,
       "🔒 LAN auth: token was minted for a different request\n"},
      {"mirror kind", {}, token(claim("GET", "/download_info", kPhone, "mirror")), kPhone,
       "🔒 LAN auth: token was minted for a different request\n"},
  };
  // The two wrong-key rows differ in whether the backend can be asked: without an access token it
  // cannot, and with one it returns the key already held. Both must end in the same line.
  backend.answer("select=public_key", 200, R"([{"public_key":")" + phone_public + R"("}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back before arrange runs, as a row such as "signed out" would otherwise make the rows
    // after it fail for the wrong reason.
    SIGNED_OUT.set(false);
    AUTH_SESSION.set(AuthSession{"desk-jwt", kUser});
    // Zeroed for each row, so the pause between two key fetches does not carry over from the row
    // before.
    E2E_DERIVE_LAST.set(0);
    if (c.arrange) c.arrange();
    std::optional<PairingSession> result;
    EXPECT_EQ(check(c.token, c.device, &result), c.line);
    EXPECT_FALSE(result);
  }
  // A token that passes leaves the session key here, as the next test shows, so an empty holder
  // confirms that no row got as far as being accepted.
  EXPECT_FALSE(HELPER_QUEUE_KEY.get());
  EXPECT_FALSE(PHONE_PROVEN_ADDRESS.get()) << "a refused request proves no address";
}

// Follows one token through acceptance and replay, then a second token for the same claim,
// watching the proven address at each step.
TEST_F(LanAuth, AcceptsOnceThenRefusesTheReplay) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  // One millisecond inside the limit: an age of 59,999 ms passes where 60,000 is refused.
  const std::string tok = token(claim("GET", "/download_info"), -59'999);
  std::optional<PairingSession> first, second;
  EXPECT_EQ(check(tok, kPhone, &first), "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phone_uuid, kPhone);
  // Acceptance has effects beyond the returned pairing: the key the token opened under is handed
  // on here.
  EXPECT_EQ(HELPER_QUEUE_KEY.get(), session_key);
  EXPECT_EQ(PHONE_PROVEN_ADDRESS.get(), "192.168.1.20") << "the address the token came from, without its port";
  // The replay, from elsewhere, moves nothing; the phone's next request from
  // a new address does.
  const std::string printed = check(tok, kPhone, &second, std::nullopt, "/download_info", "192.168.1.66:4000");
  EXPECT_FALSE(second);
  EXPECT_EQ(PHONE_PROVEN_ADDRESS.get(), "192.168.1.20");
  // Matched by its beginning, since the rest of the line carries the token's own timestamp.
  EXPECT_NE(printed.find("🔒 LAN auth: replayed token (ts="), std::string::npos);
  // The query is not part of the path the claim names.
  std::optional<PairingSession> third;
  // The claim is the same but the token is newly minted, and it passes: what is remembered is the
  // token, not its method and path.
  check(token(claim("GET", "/download_info")), kPhone, &third, std::nullopt, "/download_info", "192.168.1.21:50124");
  EXPECT_TRUE(third);
  EXPECT_EQ(PHONE_PROVEN_ADDRESS.get(), "192.168.1.21");
}

// The rows form one sequence: each starts from the address the row before left behind, so they
// cannot be reordered or run alone.
TEST_F(LanAuth, ATokenThatPassesProvesTheAddressItCameFrom) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  // The first row expects to find no address and leave none, so the holder must start empty.
  PHONE_PROVEN_ADDRESS.set(std::nullopt);
  // proven_after is the whole expected value after the row, not a change. It stays the same across
  // a refusal and across a row without a peer.
  struct Case {
    const char* what;
    bool good_token;
    std::optional<std::string> peer;
    std::optional<std::string> proven_after;
  };
  // Both the port and the IPv6 brackets are dropped: "[fe80::1c:2]:61000" is kept as "fe80::1c:2".
  const Case cases[] = {
      {"a refused token proves nothing", false, "192.168.1.66:4000", std::nullopt},
      {"the phone's request", true, "192.168.1.40:50123", "192.168.1.40"},
      {"a refused token from elsewhere leaves it", false, "192.168.1.66:4001", "192.168.1.40"},
      {"the phone moved", true, "[fe80::1c:2]:61000", "fe80::1c:2"},
      {"no peer known: left as it was", true, std::nullopt, "fe80::1c:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Key32 wrong = testing::fixed_key(55);
    // Minted anew for each row, because a token that passed in an earlier row would now be refused
    // as a replay.
    const std::string tok = token(claim("GET", "/download_info"), 0, c.good_token ? nullptr : &wrong);
    std::optional<PairingSession> result;
    check(tok, std::string(kPhone), &result, std::nullopt, "/download_info", c.peer);
    EXPECT_EQ(result.has_value(), c.good_token);
    EXPECT_EQ(PHONE_PROVEN_ADDRESS.get(), c.proven_after);
  }
  // Leaves no proven address behind in the shared holder.
  PHONE_PROVEN_ADDRESS.set(std::nullopt);
}

// What a request's header proves before its body is read (it decides the
// share of the body budget the body takes): only the paired phone's fresh
// token for this very request, and the check neither writes a line nor
// spends the token, which the route's own check then takes.
TEST_F(LanAuth, ATokenOpensAtTheHeaderWithoutBeingSpent) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  E2E_PEER_KEY.set(phone_public);
  const Key32 wrong = testing::fixed_key(55);
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> device;
    bool opens;
  };
  // The loop asks about GET /download_info from kPhone, so each refused row departs from the first
  // in one respect: path, method, key, age, device id, or the token itself.
  const Case cases[] = {
      {"the phone's token for the request", token(claim("GET", "/download_info")), kPhone, true},
      {"minted for another path", token(claim("GET", "/download_done")), kPhone, false},
      {"minted for another method", token(claim("POST", "/download_info")), kPhone, false},
      {"another key", token(claim("GET", "/download_info"), 0, &wrong), kPhone, false},
      {"stale", token(claim("GET", "/download_info"), -60'000), kPhone, false},
      {"another device id", token(claim("GET", "/download_info")), "OTHER-PHONE", false},
      {"no token", std::nullopt, kPhone, false},
      {"no device id", token(claim("GET", "/download_info")), std::nullopt, false},
      {"not a token", std::string("hl1.a.b.1.2"), kPhone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool opens = false;
    // Silence is expected from the refused rows too, including the stale and wrong-key ones for
    // which check_lan_token prints a line.
    EXPECT_EQ(stdout_of([&] { opens = lan_token_opens(c.token, c.device, "GET", "/download_info"); }), "");
    EXPECT_EQ(opens, c.opens);
  }
  // The order matters here: the header check sees the token first and the full check second. Had
  // the first call recorded it, the second would report a replay.
  const std::string tok = token(claim("GET", "/download_info"));
  ASSERT_TRUE(lan_token_opens(tok, std::string(kPhone), "GET", "/download_info"));
  std::optional<PairingSession> passed;
  (void)check(tok, std::string(kPhone), &passed);
  EXPECT_TRUE(passed) << "the route's check still takes it";
  // Signing out closes the header check as well. The token is a new one, so the refusal cannot be
  // put down to the earlier token having been spent.
  SIGNED_OUT.set(true);
  EXPECT_FALSE(lan_token_opens(token(claim("GET", "/download_info")), std::string(kPhone), "GET", "/download_info"));
}

// Passing no method selects the mirror kind, so null "m" and "p" in the claim are accepted. The
// earlier table holds the opposite case, a mirror claim refused on a route that names its method.
TEST_F(LanAuth, MirrorKindIgnoresMethodAndPath) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  std::optional<PairingSession> result;
  // Here stdout_of just keeps the output off the console; the text it returns is not compared.
  stdout_of([&] {
    result = check_lan_token(token(R"({"t":"mirror","m":null,"p":null,"u":"PHONE-UUID-1"})"), std::string(kPhone),
                             std::string(kPc), std::nullopt, "", std::nullopt);
  });
  EXPECT_TRUE(result);
}

// No session key is set, so the check has to derive one from the public key stored in the pairing,
// and it keeps the result for later requests.
TEST_F(LanAuth, KeyFromTheSavedPublicKeyWhenNoneIsHeld) {
  CURRENT_SESSION.set(pairing());
  std::optional<PairingSession> result;
  check(token(claim("GET", "/download_info")), kPhone, &result);
  EXPECT_TRUE(result);
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
  // The saved key was enough, so no request went to the backend.
  EXPECT_EQ(backend.seen.size(), 0u);
}

// The server holds no pairing code: a phone it holds no pairing for is
// restored only by what start-up installs (the pairing feature), and by
// nothing until then; the check asks the installed restore for this phone
// and this PC.
TEST_F(LanAuth, ALostPairingIsRestoredOnlyThroughTheInstalledRestore) {
  // Both calls pass a PC id, which is what permits a restore. The first has no restore installed
  // and is refused without a line; the second succeeds.
  std::optional<PairingSession> result;
  EXPECT_EQ(check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health"), "");
  EXPECT_FALSE(result);
  EXPECT_TRUE(backend.seen.empty()) << "no restore installed: the backend is not asked";

  std::vector<std::pair<std::string, std::string>> asked;
  // The installed function records its arguments and returns a pairing together with its key, so
  // the check can open the token without deriving a key first.
  update_server_deps([&](ServerDeps& d) {
    d.restore_pairing = [&](const std::string& device, const std::string& pc) -> std::optional<RestorablePhone> {
      asked.emplace_back(device, pc);
      return RestorablePhone{.pairing = pairing(), .key = session_key};
    };
  });
  EXPECT_EQ(check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health"),
            "✅ Session restored from Supabase: Test iPhone\n");
  ASSERT_TRUE(result);
  // Comparing the whole list also proves that the restore was asked exactly once.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{kPhone, kPc}}));
  ASSERT_TRUE(CURRENT_SESSION.get()) << "the restored pairing becomes the current one";
  EXPECT_EQ(CURRENT_SESSION.get()->phone_uuid, kPhone);
  ASSERT_TRUE(saved_session()) << "and is written to session.json";
  EXPECT_EQ(saved_session()->phone_uuid, kPhone);
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
}

// Both sources of a key are closed: pairing(false) carries no saved public key, and without a
// desktop session there is no access token to fetch one. The line differs from the wrong-key
// refusal, since the token was never tried against a key.
TEST_F(LanAuth, NoKeyYetWithoutSavedKeyOrToken) {
  CURRENT_SESSION.set(pairing(false));
  AUTH_SESSION.set(std::nullopt);
  EXPECT_EQ(check(token(claim("GET", "/download_info")), kPhone),
            "🔒 LAN auth: no E2E key for this phone yet (desktop still signing in?)\n");
}

// The token fails under the old key, so the check fetches the phone's public key, finds it
// changed, derives a new session key and tries the same token again. The caller sees a pass and
// the one line about the new key.
TEST_F(LanAuth, RotatedPhoneKeyIsFetchedOnceAndThenPasses) {
  // The desktop holds a key from an old phone key; the backend has the new one.
  const Key32 old_phone = testing::fixed_key(77);
  const std::string old_public = base64_encode(x25519_public_key(old_phone));
  // Derived from the same desktop key and pair id as the current one; just the phone's half is
  // old.
  auto old_session = *derive_session_key_from(desktop_key, old_public, pair_id(kPhone, kPc));
  PairingSession p = pairing();
  // The pairing, the session key and the peer key must all agree on the old key, or the start
  // state would not be that of a desktop that missed the rotation.
  p.peer_public_key = old_public;
  CURRENT_SESSION.set(p);
  E2E_SESSION_KEY.set(old_session);
  E2E_PEER_KEY.set(old_public);
  backend.answer("select=public_key", 200, R"([{"public_key":")" + phone_public + R"("}])");
  std::optional<PairingSession> result;
  const std::string printed = check(token(claim("GET", "/download_info")), kPhone, &result);
  EXPECT_TRUE(result);
  EXPECT_EQ(printed, "🔐 E2E session key RE-derived (phone key rotated)\n");
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
  ASSERT_TRUE(saved_session());
  EXPECT_EQ(saved_session()->peer_public_key, phone_public);
  // The lookup is narrowed to this phone's device id and asks for the public key alone.
  EXPECT_NE(backend.seen[0].url.find("device_uuid=eq.PHONE-UUID-1&select=public_key"), std::string::npos);

  // A second failing token within 10 s: no second fetch.
  const Key32 wrong = testing::fixed_key(55);
  // Still inside the 10 s pause, so the failing token is refused with the key at hand and the
  // fetch count stays at one. This keeps a stream of bad tokens from turning into a stream of
  // backend requests.
  now_ms += 9'000;
  EXPECT_EQ(check(token(claim("GET", "/download_info"), 0, &wrong), kPhone),
            "🔒 LAN auth: token wouldnt open (not the paired phone?)\n");
  EXPECT_EQ(backend.count("select=public_key"), 1u);
}

// Covers two filters: require_lan_auth for token routes, then require_e2e_session for sealed
// routes, which goes by the device id and the desktop's state.
TEST_F(LanAuth, FiltersPrintTheirLines) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  // The target has a query, yet the claim below names the bare path and the printed line shows the
  // bare path, so the filter compares the path without its query.
  LanRequest request{.method = "GET", .target = "/download_info?x=1", .headers = {{"x-hl-auth", ""}, {"x-device-uuid", kPhone}}};
  EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(require_lan_auth(request)); }), "❌ Auth failed: GET /download_info\n");
  // Index 0 is x-hl-auth because of the order in the initializer above; adding a header in front
  // of it would break this line.
  request.headers[0].second = token(claim("GET", "/download_info"));
  EXPECT_EQ(stdout_of([&] { EXPECT_TRUE(require_lan_auth(request)); }),
            "✅ Authenticated: me@example.com (Test iPhone)\n");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> device;
    bool passes;
    std::string line;
  };
  // A known account that differs from the pairing's is refused, but an unknown one passes. A
  // signed-out desktop refuses without a line.
  const std::vector<Case> cases = {
      {"passes", {}, kPhone, true, ""},
      {"signed out", [] { SIGNED_OUT.set(true); }, kPhone, false, ""},
      {"no header", {}, std::nullopt, false, "🔒 e2e: missing x-device-uuid\n"},
      {"other phone", {}, "PHONE-2", false, "🔒 e2e: no session for device-uuid\n"},
      {"other account", [] { AUTH_SESSION.set(AuthSession{"j", "user-2"}); }, kPhone, false,
       "🔒 e2e: no session for device-uuid\n"},
      {"account unknown", [] { AUTH_SESSION.set(std::nullopt); }, kPhone, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SIGNED_OUT.set(false);
    AUTH_SESSION.set(AuthSession{"desk-jwt", kUser});
    if (c.arrange) c.arrange();
    std::optional<PairingSession> result;
    EXPECT_EQ(stdout_of([&] { result = require_e2e_session(c.device); }), c.line);
    EXPECT_EQ(result.has_value(), c.passes);
  }
}

// What proves a connection the phone's, so that it keeps its place when room
// runs out: a LAN token that passed, or a sealed body that opened (answered
// with success). A GET /clipboard or a sealed body that did not open names the
// phone's device in a header anyone can copy, and proves nothing.
TEST_F(LanAuth, ASealedRequestProvesItsConnectionOnlyWhenItsBodyOpened) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  // status is what the handler put in for the row answers, and proven is the expected
  // LanReply::authenticated.
  struct Case {
    std::string name;
    Route route;
    bool sealed_body;
    int status;
    bool proven;
    std::string sealed_text = {};  // sealed under the session key; none: a body that won't open
  };
  // The server opens a command's body itself: one that opens reaches the handler.
  const std::vector<Case> cases = {
      {"command opened", Route::command, true, 200, true, R"({"cmd":"lock"})"},
      {"command would not open", Route::command, true, 401, false},
      {"clipboard push opened", Route::clipboard_post, true, 200, true},
      {"clipboard push replayed", Route::clipboard_post, true, 401, false},
      {"clipboard pull", Route::clipboard_get, false, 200, false},
  };
  const RouteContext context{"PC", 0};
  const auto run = [&](const RoutedRequest& r) { return run_route(context, r); };
  register_routes(app::lan_routes());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the clipboard routes this status decides: 200 to a request with a sealed body marks the
    // connection, 401 does not. The pull answers 200 but carries no sealed body, so it proves
    // nothing.
    set_route_handler(c.route, [&](const RouteContext&, const RoutedRequest&, const std::optional<PairingSession>&) {
      return std::optional<LanReply>(LanReply::json(c.status, "{}"));
    });
    // Kept for the whole row, since routed.row is a pointer looked up in this table.
    const auto table = route_table();
    const LanRequest request{.method = "POST", .target = "/x", .headers = {{"x-device-uuid", kPhone}}};
    RoutedRequest routed{.route = c.route, .row = route_row(*table, c.route), .request = &request};
    // A null row would mean the route was never registered, and running it would test nothing.
    ASSERT_NE(routed.row, nullptr);
    // Without sealed_text the envelope is filled with placeholder fields that do not open. The
    // "clipboard push opened" row still counts as proven, because its handler reports success.
    const Envelope sealed =
        c.sealed_text.empty() ? Envelope{.n = "n", .c = "c", .ts = 1, .seq = 1} : seal(session_key, c.sealed_text);
    if (c.sealed_body) routed.envelope = EnvelopeView(sealed);
    std::optional<LanReply> reply;
    (void)stdout_of([&] { reply = run(routed); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->authenticated, c.proven);
  }
  // Registration is process-wide, so the table is emptied again for whatever test runs next.
  clear_routes_for_testing();
}

// A PC word acts the moment it runs: once the phone has stopped waiting for
// the answer (it timed out while this program was frozen, and told its user
// the word failed), the word is not carried out, and the line says so. Its
// envelope is used up all the same. Other routes are not held to it.
TEST_F(LanAuth, APcWordWhosePhoneStoppedWaitingIsNotCarriedOut) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  register_routes(app::lan_routes());
  // waiting is what peer_waiting will report, and runs is whether the handler is expected to be
  // called.
  struct Case {
    std::string name;
    Route route;
    bool waiting;
    bool runs;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"word, phone waiting", Route::command, true, true, 200, ""},
      {"word, phone gone", Route::command, false, false, 408,
       "⌛ Command 'lock' from me@example.com not carried out: the phone had stopped waiting for its answer\n"},
      {"clipboard push, phone gone", Route::clipboard_post, false, true, 200, ""},
  };
  const RouteContext context{"PC", 0};
  const auto run = [&](const RoutedRequest& r) { return run_route(context, r); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts handler calls for this row alone; the reply's status by itself would not prove that
    // the handler was left out.
    int ran = 0;
    set_route_handler(c.route, [&](const RouteContext&, const RoutedRequest&, const std::optional<PairingSession>&) {
      ++ran;
      return std::optional<LanReply>(LanReply::json(200, "{}"));
    });
    const auto table = route_table();
    LanRequest request{.method = "POST", .target = "/command/lock", .headers = {{"x-device-uuid", kPhone}}};
    request.peer_waiting = [&] { return c.waiting; };
    // Sealed anew for each row, since an envelope can be accepted once and the first command row
    // would use up a shared one.
    const Envelope sealed = seal(session_key, R"({"cmd":"lock"})");
    RoutedRequest routed{.route = c.route, .row = route_row(*table, c.route), .param = "lock",
                         .envelope = EnvelopeView(sealed), .request = &request};
    ASSERT_NE(routed.row, nullptr);
    std::optional<LanReply> reply;
    EXPECT_EQ(stdout_of([&] { reply = run(routed); }), c.line);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ran, c.runs ? 1 : 0);
    EXPECT_EQ(reply->status, c.status);
    // The connection is closed after a word that was not carried out, and kept open after a normal
    // answer.
    EXPECT_EQ(reply->close_after, !c.runs);
    if (!c.runs) {
      // Offering the same envelope again must fail as a replay. If the dropped word left it
      // unused, a later copy could still lock the PC after the phone had reported failure.
      EXPECT_EQ(accept_once(EnvelopeView(sealed), now_ms).error(), SealedFault::replayed);
    }
  }
  clear_routes_for_testing();
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

// A token minted by an independent implementation of the phone's side.
TEST_F(LanAuth, AcceptsAFixedPhoneToken) {
  // Five parts joined by dots: the prefix, two encoded parts, the time in milliseconds and a final
  // number. Being fixed text, it catches a change in the format that minting and checking with
  // this program's own code would hide.
  const std::string vector =
      "hl1.AAAAAAAAAAAAAAAA.9tIh5GH/9nZqiO+Qgocd9zaXTyi0Fyo8s6kQEh/xRHixtC7qBKc1oJgApxndxmRujCtYeklEERqOIRKx5dlfHW9mpVsUR+"
      "Vq/RED1Oo=.1800000000000.7";
  CURRENT_SESSION.set(pairing());
  // The session key has to be the one this token was sealed under, so it is set here explicitly.
  E2E_SESSION_KEY.set(testing::fixed_key(3));
  // The clock is moved to the token's own time plus 59,999 ms, the greatest age still accepted.
  now_ms = 1'800'000'000'000 + 59'999;
  std::optional<PairingSession> result;
  EXPECT_EQ(check(vector, kPhone, &result), "");
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace hl::server

namespace hl::server {
namespace {

// No altered byte of a valid token passes, wherever it sits.
TEST_F(LanAuth, EveryAlteredTokenIsRefused) {
  // Tries four replacements at each position of one valid token, reaching the prefix, the encoded
  // parts, both numbers and the dots between them.
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  E2E_PEER_KEY.set(phone_public);
  const std::string good = token(claim("GET", "/download_info"));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // A '.' changes the number of parts, while '7' keeps a digit a digit, so an altered time or
    // final number stays well formed and must be caught by a later step.
    for (char replacement : {'A', '7', '.', '+'}) {
      // Writing the same character back would give the valid token, which would pass and be spent
      // before the final check.
      if (good[i] == replacement) continue;
      std::string bad = good;
      bad[i] = replacement;
      std::optional<PairingSession> result;
      // The step that refuses depends on the position, so the printed line is not compared.
      check(bad, kPhone, &result);
      EXPECT_FALSE(result) << "position " << i << " as " << replacement;
    }
  }
  // The unaltered token still passes: nothing above used it up.
  std::optional<PairingSession> result;
  check(good, kPhone, &result);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace hl::server
