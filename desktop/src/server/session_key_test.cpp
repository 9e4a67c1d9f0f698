/*
 * Drives the session-key functions against a scripted loopback backend and a clock the test moves,
 * and judges them by the fetches counted, the lines printed, the key globals and the saved
 * pairing. The fixture resets those globals and E2E_DERIVE_LAST before each test. Within a test
 * they carry over, so a step that must not be held back by the gap resets it first.
 */
#include "server/session_key.hpp"

#include "server/testing/test_support.hpp"

namespace hl::server {
namespace {

using testing::stdout_of;

class SessionKey : public testing::LanFixture {
 protected:
  void answer_key(const std::string& key) {
    backend.answer("select=public_key", 200, R"([{"public_key":")" + key + R"("}])");
  }
  std::string derive(std::int64_t spacing) {
    return stdout_of([&] { derive_e2e_session_key("jwt", kPhone, kPc, spacing); });
  }
};

TEST_F(SessionKey, SpacingOfTheFetches) {
  answer_key(phone_public);
  struct Step {
    std::string name;
    bool hold_key;
    std::int64_t advance_ms;
    std::int64_t spacing;
    std::size_t fetches_after;
  };
  // The clock adds up from step to step. Without a key the 5 s gap applies although 60 is passed:
  // fetches at 0 s and 5 s, none at 4 s. With a key the spacing counts from the last fetch: 14 s
  // is 9 after it and too early for 10, 15 s passes, 74 s is 59 later and too early for 60, 75 s
  // passes.
  const std::vector<Step> steps = {
      {"first, no key", false, 0, 60, 1},
      {"4 s later, no key", false, 4'000, 60, 1},
      {"5 s after the first, no key", false, 1'000, 60, 2},
      {"9 s later with a key, spacing 10", true, 9'000, 10, 2},
      {"10 s later with a key, spacing 10", true, 1'000, 10, 3},
      {"59 s later, spacing 60", true, 59'000, 60, 3},
      {"60 s later, spacing 60", true, 1'000, 60, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    now_ms += s.advance_ms;
    // Set anew each step, since a fetch in the step before may have stored a key, which would
    // change the gap.
    E2E_SESSION_KEY.set(s.hold_key ? std::optional(session_key) : std::nullopt);
    derive(s.spacing);
    EXPECT_EQ(backend.count("select=public_key"), s.fetches_after);
  }
  // A failed fetch also starts the gap.
  backend.rules.clear();
  now_ms += 100'000;
  E2E_SESSION_KEY.set(std::nullopt);
  // With no rules the backend hangs up, so this fifth fetch fails; 2 s later the 5 s gap still
  // blocks the next one.
  derive(60);
  now_ms += 2'000;
  derive(60);
  EXPECT_EQ(backend.count("select=public_key"), 5u);
}

// A backend that takes the fetch and never answers holds it only for the
// backend reads' limit, and no key comes of it.
TEST_F(SessionKey, AFetchTheBackendNeverAnswersEndsAtTheReadLimit) {
  backend.silent("select=public_key");
  shorten_backend_reads();
  EXPECT_TRUE(ends_within_the_limit([&] { EXPECT_EQ(derive(60), ""); }));
  EXPECT_EQ(backend.count("select=public_key"), 1u);
  EXPECT_FALSE(E2E_SESSION_KEY.get());
}

TEST_F(SessionKey, WhatTheFetchChanges) {
  // A valid public key of another pair: it derives, yet differs from the phone_public held as peer
  // key.
  const std::string rotated = base64_encode(x25519_public_key(testing::fixed_key(77)));
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool key_before;
    std::string line;
    bool key_after;
  };
  const std::vector<Case> cases = {
      {"derived", 200, R"([{"public_key":")" + phone_public + R"("}])", false, "🔐 E2E session key derived\n", true},
      {"same key: nothing printed", 200, R"([{"public_key":")" + phone_public + R"("}])", true, "", true},
      {"rotated", 200, R"([{"public_key":")" + rotated + R"("}])", true,
       "🔐 E2E session key RE-derived (phone key rotated)\n", true},
      {"empty array", 200, "[]", false, "", false},
      {"null key", 200, R"([{"public_key":null}])", false, "", false},
      {"empty key", 200, R"([{"public_key":""}])", false, "", false},
      {"refused", 401, "{}", false, "", false},
      {"not an array", 200, "{}", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.rules.clear();
    backend.answer("select=public_key", c.status, c.body);
    // The clock stands still between cases, so without this the previous case's attempt would
    // block the fetch.
    E2E_DERIVE_LAST.set(0);
    E2E_SESSION_KEY.set(c.key_before ? std::optional(session_key) : std::nullopt);
    E2E_PEER_KEY.set(c.key_before ? std::optional(phone_public) : std::nullopt);
    EXPECT_EQ(derive(60), c.line);
    EXPECT_EQ(E2E_SESSION_KEY.get().has_value(), c.key_after);
  }
  // An unusable key keeps the old one and says why.
  backend.rules.clear();
  // AAAA decodes to 3 bytes where an X25519 key has 32. It also differs from the peer key set
  // below, so the derivation is reached instead of the unchanged-key branch.
  backend.answer("select=public_key", 200, R"([{"public_key":"AAAA"}])");
  E2E_DERIVE_LAST.set(0);
  E2E_SESSION_KEY.set(session_key);
  E2E_PEER_KEY.set(phone_public);
  ::testing::internal::CaptureStderr();
  derive(60);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "⚠️ e2e session key derive failed: peer public key wrong length\n");
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
}

TEST_F(SessionKey, SavedPairingGainsTheFetchedKey) {
  // The pairing starts without a public key while the matching one is held, so the write comes
  // from the branch that derives nothing and prints nothing.
  CURRENT_SESSION.set(pairing(false));
  answer_key(phone_public);
  E2E_SESSION_KEY.set(session_key);
  E2E_PEER_KEY.set(phone_public);
  EXPECT_EQ(derive(60), "");
  ASSERT_TRUE(saved_session());
  EXPECT_EQ(saved_session()->peer_public_key, phone_public);
  // Another phone, or the same key again: nothing written.
  forget_saved_session();
  update_paired_public_key("OTHER", "x");
  update_paired_public_key(kPhone, phone_public);
  EXPECT_FALSE(saved_session());
}

TEST_F(SessionKey, RestoreFromTheSavedPairing) {
  EXPECT_EQ(stdout_of([&] { restore_e2e_session_key(pairing()); }),
            "🔐 E2E session key restored from the saved pairing\n");
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
  EXPECT_FALSE(saved_session());

  E2E_SESSION_KEY.set(std::nullopt);
  PairingSession bad = pairing();
  bad.peer_public_key = "not base64!";
  ::testing::internal::CaptureStderr();
  restore_e2e_session_key(bad);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "⚠️ saved peer key unusable: peer public key not base64\n");
  EXPECT_FALSE(E2E_SESSION_KEY.get());
  // A later ensure tries the backend.
  answer_key(phone_public);
  std::optional<Key32> key;
  // The saved key fails again, this time without a line, and with no fallback given the fixture's
  // signed-in token serves the fetch.
  stdout_of([&] { key = ensure_e2e_session_key(bad, std::nullopt); });
  EXPECT_EQ(key, session_key);
  EXPECT_EQ(backend.count("select=public_key"), 1u);
}

TEST_F(SessionKey, RefreshTaskFetchesOnlyWhenMissing) {
  answer_key(phone_public);
  refresh_e2e_session_key_task();  // no pairing
  // This pairing carries no public key, so a missing session key can come only from the backend.
  CURRENT_SESSION.set(pairing(false));
  E2E_SESSION_KEY.set(session_key);
  refresh_e2e_session_key_task();  // key held
  EXPECT_EQ(backend.count("select=public_key"), 0u);
  E2E_SESSION_KEY.set(std::nullopt);
  stdout_of([] { refresh_e2e_session_key_task(); });
  EXPECT_EQ(backend.count("select=public_key"), 1u);
  EXPECT_EQ(E2E_SESSION_KEY.get(), session_key);
  AUTH_SESSION.set(std::nullopt);
  E2E_SESSION_KEY.set(std::nullopt);
  // Clears the gap, so that the missing token alone explains why the count stays at 1.
  E2E_DERIVE_LAST.set(0);
  refresh_e2e_session_key_task();  // no access token
  EXPECT_EQ(backend.count("select=public_key"), 1u);
}

}  // namespace
}  // namespace hl::server
