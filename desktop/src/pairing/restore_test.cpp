/*
 * Exercises restore_lost_pairing through the LAN check rather than directly, against the fixture's
 * fake backend and its hand-moved clock now_ms. Each test sets the backend's answer, sends a
 * sealed token through check, then compares the printed lines, the session globals and the number
 * of look-ups made. The spacing time and the stored listing outlive a single check, which is what
 * the flood and listing-age tests rely on and why other places clear them. The RFC 3339 parser is
 * tested on its own at the end.
 */
#include "pairing/restore.hpp"

#include "server/lan_auth.hpp"
#include "server/session_key.hpp"
#include "server/testing/test_support.hpp"

namespace hl::pairing {
namespace {

using server::testing::stdout_of;

// The LAN check with the restore installed, as app/ installs it.
class Restore : public server::testing::LanFixture {
 protected:
  // The last look-up time and the listing are globals shared by the whole process, so without this
  // reset one test's look-up could hold back or answer the next test's. A last look-up of 0 makes
  // the first one due at once.
  void SetUp() override {
    LanFixture::SetUp();
    SESSION_RESTORE_LAST.set(0);
    SESSION_RESTORE_PHONES.set({});
    server::update_server_deps([](server::ServerDeps& d) { d.restore_pairing = &restore_lost_pairing; });
  }

  // Runs the check as GET /health would, returning the line(s).
  std::string check(const std::optional<std::string>& tok, const std::optional<std::string>& device,
                    std::optional<PairingSession>* out, const std::optional<std::string>& pc,
                    const std::string& path) {
    // Declared outside the lambda because stdout_of hands back only the printed text. A refused
    // check writes none into out, so a result left from an earlier call does not survive.
    std::optional<PairingSession> result;
    std::string printed = stdout_of(
        [&] { result = server::check_lan_token(tok, device, pc, std::string("GET"), path, "192.168.1.20:50123"); });
    if (out) *out = result;
    return printed;
  }
  // The listing of the account's phones paired to this PC: this one.
  std::string restore_row(const std::string& user = kUser) {
    // Joined as plain text, so the values must need no JSON escaping. The public key has to be the
    // fixture phone's own: the pairing key is derived from it, and the token would not open under
    // another.
    return R"([{"device_uuid":")" + std::string(kPhone) + R"(","user_id":")" + user +
           R"(","device_name":"Restored iPhone","paired_at":"2026-01-02T03:04:05.123+00:00","public_key":")" +
           phone_public + R"(","peer":{"device_uuid":")" + std::string(kPc) + R"("}}])";
  }
};

TEST_F(Restore, RestoresALostPairingFromTheBackend) {
  backend.answer("device_type=eq.phone", 200, restore_row());
  std::optional<PairingSession> result;
  const std::string printed =
      check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health");
  ASSERT_TRUE(result);
  EXPECT_EQ(printed,
            "🔄 No active session, checking Supabase for paired device...\n"
            "✅ Session restored from Supabase: Restored iPhone\n");
  // The row carries no e-mail address, so the restore puts the user id in that field.
  EXPECT_EQ(result->user_email, kUser);
  // This is 2026-01-02T03:04:05Z: the row's .123 fraction is dropped and its +00:00 offset changes
  // nothing.
  EXPECT_EQ(result->paired_at, 1767323045);
  ASSERT_TRUE(CURRENT_SESSION.get());
  EXPECT_EQ(CURRENT_SESSION.get()->device_name, "Restored iPhone");
  // The key derived during the restore must be installed together with the session, since later
  // tokens are opened with it.
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
  ASSERT_TRUE(saved_session());
  EXPECT_EQ(saved_session()->device_name, "Restored iPhone");
  const std::string& url = backend.seen.at(0).url;
  EXPECT_NE(url.find("/rest/v1/devices?device_type=eq.phone&select=device_uuid,user_id,device_name,paired_at,"
                     "public_key,peer:paired_to!inner(device_uuid)&peer.device_uuid=eq.PC-UUID-1&limit=16"),
            std::string::npos)
      << url;
}

// A listing the backend takes and never answers holds the check only for the
// backend reads' limit, and restores nothing.
TEST_F(Restore, AListingTheBackendNeverAnswersEndsAtTheReadLimit) {
  backend.silent("device_type=eq.phone");
  shorten_backend_reads();
  std::optional<PairingSession> result;
  EXPECT_TRUE(ends_within_the_limit([&] {
    EXPECT_EQ(check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health"),
              "🔄 No active session, checking Supabase for paired device...\n");
  }));
  // With no reply the restore returns before it stores a listing, and the single request counted
  // below shows that it does not retry.
  EXPECT_FALSE(result);
  EXPECT_EQ(backend.count("device_type=eq.phone"), 1u);
  EXPECT_FALSE(CURRENT_SESSION.get());
}

TEST_F(Restore, RestoreCases) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string line;  // after the checking line
  };
  // An empty line means the restore gave up silently after its look-up. The row with the unusable
  // key also has a bad paired_at, but that alone would fall back to the current time; the key is
  // what drops it. In the last case the restore does find the phone, and the LAN check then
  // refuses its account. The replace swaps the first occurrence of the phone's id, the row's
  // device_uuid.
  const std::vector<Case> cases = {
      {"backend refuses", 404, "[]", "❌ Supabase query failed: 404 Not Found\n"},
      {"empty answer", 200, "[]", ""},
      {"not an array", 200, "{}", ""},
      {"no public key", 200,
       R"([{"device_uuid":"PHONE-UUID-1","user_id":"user-1","device_name":"x","paired_at":"2026-01-01T00:00:00Z"}])", ""},
      {"unusable public key", 200,
       R"([{"device_uuid":"PHONE-UUID-1","user_id":"user-1","device_name":"x","paired_at":"bad","public_key":"@@@"}])",
       ""},
      {"another phone of the account", 200, restore_row().replace(restore_row().find(kPhone), 12, "PHONE-UUID-2"), ""},
      {"other account", 200, restore_row("user-9"),
       "🔒 LAN auth: phone is paired under a different account than this desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.answer("device_type=eq.phone", c.status, c.body);
    // The clock stands still between cases, so without this every case after the first would fall
    // inside the look-up spacing and print nothing.
    SESSION_RESTORE_LAST.set(0);
    SESSION_RESTORE_PHONES.set({});
    std::optional<PairingSession> result;
    EXPECT_EQ(check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health"),
              "🔄 No active session, checking Supabase for paired device...\n" + c.line);
    EXPECT_FALSE(result);
    EXPECT_FALSE(CURRENT_SESSION.get());
  }
}

TEST_F(Restore, RestoredPairingWhoseTokenDoesNotOpenIsNotInstalled) {
  backend.answer("device_type=eq.phone", 200, restore_row());
  // The listing and its key are good here; only the token is sealed under a different key. The
  // pairing must therefore be found and still be neither made current nor saved.
  const Key32 wrong = server::testing::fixed_key(55);
  EXPECT_EQ(check(token(claim("GET", "/health"), 0, &wrong), kPhone, nullptr, std::string(kPc), "/health"),
            "🔄 No active session, checking Supabase for paired device...\n"
            "🔒 LAN auth: token wouldnt open against the restored pairing\n");
  EXPECT_FALSE(CURRENT_SESSION.get());
  EXPECT_FALSE(saved_session());
}

TEST_F(Restore, RestoresAreSpacedAndPercentEncodeTheIds) {
  backend.answer("device_type=eq.phone", 200, "[]");
  check(token(claim("GET", "/health")), kPhone, nullptr, std::string(kPc), "/health");
  // The spacing refuses a gap of up to and including 2 s, so this check prints nothing. One more
  // second makes the gap 3 s, and the next look-up goes out.
  now_ms += 2'000;
  EXPECT_EQ(check(token(claim("GET", "/health")), kPhone, nullptr, std::string(kPc), "/health"), "");
  now_ms += 1'000;
  // An id holding & and = would add a query parameter of its own if it were pasted in raw;
  // encoded, it stays one value.
  check(token(claim("GET", "/health")), kPhone, nullptr, std::string("PC&x=1"), "/health");
  ASSERT_EQ(backend.seen.size(), 2u);
  EXPECT_NE(backend.seen[1].url.find("peer.device_uuid=eq.PC%26x%3D1"), std::string::npos);
}

// One look-up lists the account's phones paired to this PC; a phone on the
// listing is restored from it, so a flood of made-up device ids, which takes
// every look-up, does not keep the account's own phone waiting for one.
TEST_F(Restore, AFloodOfUnknownDeviceIdsDoesNotHoldBackTheAccountsPhone) {
  backend.answer("device_type=eq.phone", 200, restore_row());
  // In each round the first made-up id takes the due look-up and the other 199 are refused by the
  // spacing, so 600 checks make 3 requests. Each look-up still stores the account's real phone in
  // the listing.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      const std::string id = "FLOOD-" + std::to_string(round) + "-" + std::to_string(i);
      std::optional<PairingSession> result;
      check(token(claim("GET", "/health", id)), id, &result, std::string(kPc), "/health");
      EXPECT_FALSE(result);
    }
    now_ms += 3'000;  // the next look-up is due: the flood takes it first
  }
  EXPECT_EQ(backend.count("device_type=eq.phone"), 3u) << "one look-up a slot, whatever the flood";
  EXPECT_FALSE(CURRENT_SESSION.get());

  // In the same second as the flood's last look-up, which listed it.
  now_ms -= 3'000;
  std::optional<PairingSession> result;
  const std::string printed = check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health");
  ASSERT_TRUE(result) << printed;
  // No checking line is printed, because the listing is consulted before the spacing and before
  // any request.
  EXPECT_EQ(printed, "✅ Session restored from Supabase: Restored iPhone\n");
  EXPECT_EQ(backend.count("device_type=eq.phone"), 3u);
  ASSERT_TRUE(CURRENT_SESSION.get());
  EXPECT_EQ(CURRENT_SESSION.get()->phone_uuid, kPhone);
}

// A listing answers for its phones for 30 s; after that the phone's restore
// looks the account's phones up again.
TEST_F(Restore, AListingAnswersForHalfAMinute) {
  backend.answer("device_type=eq.phone", 200, restore_row());
  struct Case {
    std::int64_t age_ms;
    bool looks_up;
  };
  // The listing serves while its age is not above 30 s, so 30'000 ms is the last age that answers
  // and 31'000 ms is the first that looks up again.
  for (const Case c : {Case{30'000, false}, Case{31'000, true}}) {
    SCOPED_TRACE(c.age_ms);
    SESSION_RESTORE_PHONES.set({});
    SESSION_RESTORE_LAST.set(0);
    // The first case ends with the phone paired, and a pairing in place would let the second case
    // pass without any restore.
    CURRENT_SESSION.set(std::nullopt);
    // A made-up id triggers the look-up, which stores a listing holding the real phone without
    // pairing it.
    check(token(claim("GET", "/health", "FLOOD-1")), "FLOOD-1", nullptr, std::string(kPc), "/health");
    now_ms += c.age_ms;
    // The backend's count runs on across both cases, so only the difference tells what this check
    // did.
    const std::size_t before = backend.count("device_type=eq.phone");
    std::optional<PairingSession> result;
    check(token(claim("GET", "/health")), kPhone, &result, std::string(kPc), "/health");
    EXPECT_TRUE(result);
    EXPECT_EQ(backend.count("device_type=eq.phone") - before, c.looks_up ? 1u : 0u);
  }
}


TEST(Rfc3339, ParsesToUnixSeconds) {
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("2026-01-02T03:04:05.123456+00:00"), 1767323045);
  // The offset is subtracted: 05:04:05 at +02:00 is 7200 s ahead of UTC, which gives 03:04:05Z and
  // the same result as above.
  EXPECT_EQ(parse_rfc3339_seconds("2026-01-02T05:04:05+02:00"), 1767323045);
  // One day before the epoch plus 86399 s gives -1, so a negative number is a valid result and
  // only an empty optional means failure.
  EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59Z"), -1);
  // These three fail for a missing time, a month above 12 and a missing zone; a time without a
  // zone is not taken as UTC.
  EXPECT_FALSE(parse_rfc3339_seconds("2026-01-02"));
  EXPECT_FALSE(parse_rfc3339_seconds("2026-13-02T03:04:05Z"));
  EXPECT_FALSE(parse_rfc3339_seconds("2026-01-02T03:04:05"));
}

}  // namespace
}  // namespace hl::pairing
