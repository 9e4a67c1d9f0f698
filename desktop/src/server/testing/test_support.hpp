#pragma once

// Test helpers for the LAN checks and the pairing: a fixed clock, the
// loopback backend the settings name answering by URL, the blocking pool
// waited for, the desktop's key in its key file, and a phone with its own
// X25519 key that seals tokens the way the real phone does. Tests only.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "crypto/e2e.hpp"
#include "crypto/testing/device_key.hpp"
#include "http/http.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "pairing_session/pairing_session.hpp"
#include "logging/testing/unproven_period.hpp"
#include "logging/unproven.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "server/deps.hpp"
#include "server/lan_auth.hpp"
#include "server/session_key.hpp"
#include "state/config.hpp"
#include "testing/latch.hpp"
#include "testing/settings_backend.hpp"

namespace hl::server::testing {

inline Key32 fixed_key(std::uint8_t seed) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// The desktop's identity key where the program keeps it, sealed in its data
// folder (the test's own home), loaded afresh on the next use.
inline void store_identity_key(const Key32& key) {
  const std::filesystem::path path = device_key_path();
  ASSERT_TRUE(platform::make_private_dirs(path.parent_path()));
  auto sealed = platform::dpapi_protect(key);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(platform::write_file_atomic(path, ByteView(*sealed)));
  forget_device_secret_for_testing();
}

// The backend's answers, by URL: the loopback backend the settings name
// hands it every request (test_support::settings_backend's other paths).
struct FakeBackend {
  struct Rule {
    std::string url_contains;
    int status;
    std::string body;
    bool silent = false;  // takes the request and never answers
  };
  std::mutex mutex;
  std::vector<Rule> rules;  // first match answers; no match hangs up (a transport failure)
  // The requests as they came: the URL whole, the headers the program set
  // (names in lower case; the HTTP client's own left out).
  std::vector<http::HttpRequest> seen;

  void answer(std::string url_contains, int status, std::string body) {
    std::lock_guard lock(mutex);
    rules.insert(rules.begin(), Rule{std::move(url_contains), status, std::move(body)});
  }
  // Requests to such URLs are taken and never answered.
  void silent(std::string url_contains) {
    std::lock_guard lock(mutex);
    rules.insert(rules.begin(), Rule{std::move(url_contains), 0, "", true});
  }
  std::size_t count(const std::string& url_contains) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& r : seen)
      if (r.url.find(url_contains) != std::string::npos) ++n;
    return n;
  }
  test_support::PeerReply reply_to(const test_support::PeerRequest& request) {
    http::HttpRequest r{.method = request.method, .url = test_support::settings_backend().url(request.path),
                        .body = request.body};
    for (const auto& [name, value] : request.headers)
      if (name != "host" && name != "accept" && name != "accept-encoding" && name != "content-length")
        r.headers.emplace_back(name, value);
    std::lock_guard lock(mutex);
    seen.push_back(r);
    for (auto& rule : rules)
      if (r.url.find(rule.url_contains) != std::string::npos)
        return {.status = rule.status, .body = rule.body, .silent = rule.silent};
    return {.hang_up = true};
  }
};

// The backend is named in the settings before the first test.
inline const auto* const kSettingsBackendEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::SettingsBackendEnvironment());

// Globals and dependencies as a signed-in desktop with no pairing has them.
class LanFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPc = "PC-UUID-1";
  static constexpr const char* kPhone = "PHONE-UUID-1";
  static constexpr const char* kUser = "user-1";

  void SetUp() override {
    // The blocking pool with one thread: what is queued after the pairing's
    // completion runs after it (wait_for_blocking_pool).
    start_runtime(1, 1);
    now_ms = 1'800'000'000'000 + (seq_base++) * 1'000'000;
    desktop_key = fixed_key(1);
    store_identity_key(desktop_key);
    phone_key = fixed_key(101);
    phone_public = base64_encode(x25519_public_key(phone_key));
    session_key = *derive_session_key_from(desktop_key, phone_public, pair_id(kPhone, kPc));
    SIGNED_OUT.set(false);
    AUTH_SESSION.set(AuthSession{"desk-jwt", kUser});
    CURRENT_SESSION.set(std::nullopt);
    E2E_SESSION_KEY.set(std::nullopt);
    E2E_PEER_KEY.set(std::nullopt);
    E2E_DERIVE_LAST.set(0);
    // Every refusal line is written at once, so that a table of cases sees each.
    set_unproven_line_period_for_testing(std::chrono::milliseconds(0));
    LAST_PHONE_HEARTBEAT.set(std::nullopt);
    HEARTBEAT_INTERVAL.set(std::nullopt);
    PHONE_PROVEN_ADDRESS.set(std::nullopt);
    HELPER_QUEUE_KEY.set(std::nullopt);
    ACCOUNT_CHECK_CACHE.set({});
    ACCOUNT_CHECK_TIMES.set({});
    // The backend the settings name answers from this test's rules.
    test_support::settings_backend().handle_others(
        [this](const test_support::PeerRequest& r) { return backend.reply_to(r); });
    // The PC's power supplies, as the system lists them: none until a test adds one.
    power_supplies = std::filesystem::path(std::getenv("HOME")) / "power_supply";
    std::filesystem::remove_all(power_supplies);
    std::filesystem::create_directories(power_supplies);
    ::setenv("HL_POWER_SUPPLY_DIR", power_supplies.c_str(), 1);
    ServerDeps d = default_server_deps();
    d.now_ms = [this] { return now_ms.load(); };
    forget_saved_session();
    d.post_notification_event = [this](const std::string& e) { events.push_back(e); };
    d.random_nonce = [](Nonce12& n) {
      n.fill(9);
      return true;
    };
    set_server_deps(std::move(d));
  }

  void TearDown() override {
    wait_for_blocking_pool();  // no completion outlives the test's backend
    set_server_deps(default_server_deps());
    test_support::settings_backend().handle_others({});
    test_support::settings_backend().serve_concurrently(false);
    forget_device_secret_for_testing();
    forget_saved_session();
    set_unproven_line_period_for_testing(kUnprovenLinePeriod);
    PHONE_PROVEN_ADDRESS.set(std::nullopt);  // no later test's listeners keep a share for it
  }

  PairingSession pairing(bool with_key = true) const {
    return PairingSession{.user_id = kUser,
                          .user_email = "me@example.com",
                          .device_type = "phone",
                          .device_name = "Test iPhone",
                          .phone_uuid = kPhone,
                          .pc_uuid = kPc,
                          .paired_at = 1'700'000'000,
                          .peer_public_key = with_key ? std::optional(phone_public) : std::nullopt};
  }

  // An envelope as the phone seals it, with its own clock offset.
  Envelope seal(const Key32& key, const std::string& plaintext, std::int64_t ts_offset_ms = 0) {
    Nonce12 nonce{};
    nonce.fill(static_cast<std::uint8_t>(++phone_seq));
    return *seal_envelope_with(key, nonce, now_ms + ts_offset_ms, as_bytes(plaintext), phone_seq);
  }

  std::string token(const std::string& claim_json, std::int64_t ts_offset_ms = 0, const Key32* key = nullptr) {
    Envelope e = seal(key ? *key : session_key, claim_json, ts_offset_ms);
    return "hl1." + e.n + "." + e.c + "." + std::to_string(e.ts) + "." + std::to_string(e.seq);
  }

  static std::string claim(const std::string& method, const std::string& path, const std::string& u = kPhone,
                           const std::string& t = "lan") {
    return R"({"t":")" + t + R"(","m":")" + method + R"(","p":")" + path + R"(","u":")" + u + R"("})";
  }

  static Key32 testing_key() { return fixed_key(55); }

  // Returns once the work handed to the blocking pool so far (a pairing's
  // completion) has run.
  static void wait_for_blocking_pool() {
    test_support::Latch queued_last(1);
    spawn_blocking([&] { queued_last.done(); });
    queued_last.wait();
  }

  // What session.json in the test's data folder holds; none before a write.
  static std::optional<PairingSession> saved_session() { return load_saved_session(); }
  static void forget_saved_session() { std::filesystem::remove(session_file_path()); }

  // The backend reads' time limit short, so that a read from a backend that
  // never answers ends at once.
  static void shorten_backend_reads() {
    update_server_deps([](ServerDeps& d) { d.backend_read_limit = std::chrono::milliseconds(50); });
  }
  // Whether fn returns within 2 s: at the shortened limit, well before the
  // 5 s a read may take unshortened.
  static bool ends_within_the_limit(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    return done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }

  // A power supply the system lists, each attribute a file of one line.
  void add_power_supply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) {
    const std::filesystem::path dir = power_supplies / name;
    std::filesystem::create_directories(dir);
    for (const auto& [attribute, value] : attributes)
      ASSERT_TRUE(platform::write_file_atomic(dir / attribute, as_bytes(value + "\n")));
  }

  std::atomic<std::int64_t> now_ms{0};
  inline static std::int64_t seq_base = 0;
  std::uint64_t phone_seq = 1000;
  Key32 desktop_key{}, phone_key{}, session_key{};
  std::string phone_public;
  FakeBackend backend;
  std::vector<std::string> events;
  std::filesystem::path power_supplies;
};

// Runs fn and returns what it printed on standard output.
inline std::string stdout_of(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace hl::server::testing
