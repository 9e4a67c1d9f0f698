// Pairing and the sealed heartbeat over loopback, against the real LAN server
// in-process (route table, pairing handler, token check, health route): a full
// pairing round trip as the phone makes it (its key derivation, the sealed
// token, POST /pair, the reply) and one sealed GET /health (a minted token,
// the request, opening the sealed status). Beside them, measured in the same
// run, the two primitives they are built of: one X25519 session-key
// derivation and one AES-GCM seal. Median and p99 over the repetitions; the
// round trips' medians against what the user waits for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "health/feature.hpp"
#include "lib/globals.hpp"
#include "pairing/feature.hpp"
#include "pairing_session/pairing_session.hpp"
#include "server/lan_server.hpp"
#include "targets.hpp"
#include "testing/http_peer.hpp"
#include "testing/loopback_http.hpp"
#include "platform/system.hpp"

namespace {

constexpr const char* kPhone = "BENCH-PHONE";
constexpr const char* kPc = "BENCH-PC";
constexpr const char* kUser = "bench-user";

hl::Key32 fixed_key(std::uint8_t seed) {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// The program's own identity key, made in a data folder of the benchmark's own.
const hl::Key32& desktop_key() {
  static const hl::Key32 key = [] {
    static char home[] = "/tmp/hl-bench-pairing-XXXXXX";
    if (!::mkdtemp(home)) std::exit(1);
    std::atexit([] { std::filesystem::remove_all(home); });
    ::setenv("XDG_CONFIG_HOME", home, 1);
    return hl::device_secret_key();
  }();
  return key;
}
const hl::Key32 kPhoneKey = fixed_key(101);
std::uint64_t g_seq = 1;

hl::Envelope seal(const hl::Key32& key, const std::string& plaintext) {
  hl::Nonce12 nonce{};
  const std::uint64_t seq = ++g_seq;
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return *hl::seal_envelope_with(key, nonce, hl::unix_millis_now(), hl::as_bytes(plaintext), seq);
}

struct Server {
  // The backend, a loopback server the settings name before anything reads
  // them, answers at once: the benchmark measures this program.
  hl::test_support::HttpPeer backend;
  const bool backend_named = [this] {
    backend.script("/auth/v1/user", {.status = 200, .body = R"({"id":"bench-user"})"});
    ::setenv("VITE_SUPABASE_URL", backend.url().c_str(), 1);
    ::setenv("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", "pk", 1);
    return true;
  }();
  std::unique_ptr<hl::server::LanServer> lan;
  std::string desktop_public = hl::base64_encode(hl::x25519_public_key(desktop_key()));
  std::string phone_public = hl::base64_encode(hl::x25519_public_key(kPhoneKey));

  Server() {
    // The runtime is not started: each pairing's completion, which runs after
    // the reply and is not part of the round trip, waits in the blocking pool's
    // queue for good.
    // The two routes the round trips measure, as the program registers them.
    hl::server::register_routes(hl::pairing::routes());
    hl::server::register_routes(hl::health::routes());
    hl::SIGNED_OUT.set(false);
    hl::AUTH_SESSION.set(hl::AuthSession{"desktop-jwt", kUser});
    hl::server::LanServerConfig config;
    hl::set_this_pc_uuid(kPc);
    config.context.pc_device_name = "BENCH";
    config.bind_address = "127.0.0.1";
    auto s = hl::server::start_lan_server(config);
    if (!s) {
      std::fprintf(stderr, "LAN server did not start: %s\n", s.error().c_str());
      std::exit(1);
    }
    lan = std::move(*s);
  }
  ~Server() { lan->stop(); }
};

Server& server() {
  static Server s;
  return s;
}

// One request on a fresh loopback connection; the status and the body.
std::pair<int, std::string> request(std::uint16_t port, const std::string& head, const std::string& body = "") {
  std::string req = head + "Host: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  auto reply = hl::test_support::loopback_http(port, req);
  if (!reply || reply->size() < 12) return {-1, ""};
  return {hl::test_support::http_status(*reply), hl::test_support::http_body(*reply)};
}

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))];
}

void BM_PairingRoundTrip(benchmark::State& state) {
  Server& s = server();
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    hl::ACCOUNT_CHECK_TIMES.set({});  // every round trip looks its token up, none is refused by the limit
    const std::string jwt = "phone-jwt-" + std::to_string(++n);
    state.ResumeTiming();
    auto key = hl::derive_session_key_from(kPhoneKey, s.desktop_public, hl::pair_id(kPhone, kPc));
    nlohmann::ordered_json body = {{"pc_uuid", kPc},
                                   {"phone_uuid", kPhone},
                                   {"phone_public_key", s.phone_public},
                                   {"session_token_enc", hl::to_json_value(seal(*key, R"({"jwt":")" + jwt + R"("})"))},
                                   {"user_id", kUser},
                                   {"user_email", "bench@example.com"},
                                   {"device_name", "Bench iPhone"}};
    auto [status, reply] = request(s.lan->port(), "POST /pair HTTP/1.1\r\nContent-Type: application/json\r\n", body.dump());
    if (status != 200 || nlohmann::json::parse(reply, nullptr, false).value("success", false) != true) {
      state.SkipWithError(("the pairing was answered " + std::to_string(status) + " " + reply).c_str());
      break;
    }
  }
}

void BM_SealedHealth(benchmark::State& state) {
  Server& s = server();
  auto key = *hl::derive_session_key_from(kPhoneKey, s.desktop_public, hl::pair_id(kPhone, kPc));
  hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = kUser, .user_email = "bench@example.com", .device_type = "phone",
                                             .device_name = "Bench iPhone", .phone_uuid = kPhone, .pc_uuid = kPc,
                                             .paired_at = 0, .peer_public_key = s.phone_public});
  hl::E2E_SESSION_KEY.set(key);
  for (auto _ : state) {
    const hl::Envelope e = seal(key, std::string(R"({"t":"lan","m":"GET","p":"/health","u":")") + kPhone + R"("})");
    const std::string token = "hl1." + e.n + "." + e.c + "." + std::to_string(e.ts) + "." + std::to_string(e.seq);
    auto [status, reply] = request(s.lan->port(), "GET /health HTTP/1.1\r\nx-hl-auth: " + token +
                                                      "\r\nx-device-uuid: " + kPhone + "\r\nx-hl-beat: 3000\r\n");
    auto body = nlohmann::ordered_json::parse(reply, nullptr, false);
    auto sealed = status == 200 && body.is_object() && body.contains("sealed")
                      ? hl::read_record_value<hl::Envelope>(body["sealed"])
                      : std::unexpected(std::string("no sealed status"));
    if (!sealed || !hl::open_envelope(key, *sealed)) {
      state.SkipWithError(("the heartbeat was answered " + std::to_string(status) + " " + reply).c_str());
      break;
    }
  }
}

void BM_X25519Derivation(benchmark::State& state) {
  const std::string peer = hl::base64_encode(hl::x25519_public_key(kPhoneKey));
  const std::string salt = hl::pair_id(kPhone, kPc);
  for (auto _ : state) benchmark::DoNotOptimize(hl::derive_session_key_from(desktop_key(), peer, salt));
}

void BM_AesGcmSeal(benchmark::State& state) {
  const hl::Key32 key = fixed_key(9);
  const std::string status =
      R"({"auth":3,"authed":true,"battery_level":85.0,"is_charging":true,"mirror_port":5002,)"
      R"("service":"Harborlume Desktop","status":"ok","theme":"aurora","timestamp":1800000000})";
  hl::Nonce12 nonce{};
  for (auto _ : state) benchmark::DoNotOptimize(hl::seal_envelope_with(key, nonce, 1, hl::as_bytes(status), 1));
}

void stats(benchmark::internal::Benchmark* b, benchmark::TimeUnit unit, int iterations) {
  b->Unit(unit)->Iterations(iterations)->Repetitions(40)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_PairingRoundTrip)->Apply([](auto* b) { stats(b, benchmark::kMicrosecond, 1); });
BENCHMARK(BM_SealedHealth)->Apply([](auto* b) { stats(b, benchmark::kMicrosecond, 1); });
BENCHMARK(BM_X25519Derivation)->Apply([](auto* b) { stats(b, benchmark::kMicrosecond, 100); });
BENCHMARK(BM_AesGcmSeal)->Apply([](auto* b) { stats(b, benchmark::kMicrosecond, 1000); });

}  // namespace

// Keeps the medians so that the round trips can be printed as multiples of
// the primitives measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double x25519 = medians_["BM_X25519Derivation"];
    const double seal = medians_["BM_AesGcmSeal"];
    if (x25519 <= 0 || seal <= 0) return;
    // What the user waits for: a pairing is over before the phone's screen
    // changes (within 100 ms), and a heartbeat, every few seconds, costs the
    // PC next to nothing (within 5 ms). Beside each, its cost in the
    // primitives measured in the same run (the medians are in microseconds).
    const struct {
      const char* name;
      const char* what;
      double at_most_ms;
    } lines[] = {{"BM_PairingRoundTrip", "pairing round trip, median", 100}, {"BM_SealedHealth", "sealed GET /health, median", 5}};
    for (const auto& line : lines) {
      const double t = medians_[line.name];
      if (t <= 0) continue;
      char detail[96];
      std::snprintf(detail, sizeof detail, " (%.0f x one X25519 derivation, %.0f x one AES-GCM seal)", t / x25519, t / seal);
      hl::bench::print_ratio(line.what, t / 1000, hl::bench::at_most(line.at_most_ms, " ms"), detail);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

int main(int argc, char** argv) {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
