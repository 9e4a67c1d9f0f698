// Clipboard push from the phone over loopback: a 100 KiB text and a 4 MiB PNG
// sent as sealed POST /clipboard requests to the real LAN server (route table,
// session filter, handler, writer into the clipboard folder), against the cost
// of opening the same envelope alone. Median and p99 over the repetitions; the
// ratio lines give the share of a push that is the envelope.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "clipboard/formats.hpp"
#include "app/features.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "server/lan_server.hpp"
#include "testing/loopback_http.hpp"

namespace {

constexpr const char* kPhone = "BENCH-PHONE";

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}();

std::uint64_t g_seq = 1;

std::string text_payload() {
  std::string text(100 * 1024, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return R"({"content_type":"text","text":")" + text + R"(","timestamp":1,"source":"phone"})";
}

std::string png_payload() {
  // Noise does not compress: 1024 x 1024 RGBA gives a PNG of about 4 MiB.
  hl::RgbaImage img{1024, 1024, hl::Bytes(1024 * 1024 * 4)};
  std::mt19937 rng(7);
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
  auto png = hl::encode_png(img);
  return R"({"content_type":"image","image_base64":")" + hl::base64_encode(*png) +
         R"(","timestamp":1,"source":"phone"})";
}

const std::string& payload(int which) {
  static const std::string text = text_payload(), png = png_payload();
  return which == 0 ? text : png;
}

std::string sealed_body(const std::string& plaintext) {
  hl::Nonce12 nonce{};
  nonce[0] = static_cast<std::uint8_t>(g_seq);
  auto env = hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(), hl::as_bytes(plaintext), ++g_seq);
  return hl::write_compact(*env);
}

struct Server {
  std::unique_ptr<hl::server::LanServer> lan;
  std::filesystem::path dir;

  Server() {
    dir = std::filesystem::temp_directory_path() / ("hl-bench-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("HL_CLIPBOARD_DIR", dir.c_str(), 1);
    hl::app::register_features();
    hl::SIGNED_OUT.set(false);
    hl::AUTH_SESSION.set(hl::AuthSession{"jwt", "bench-user"});
    hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = "bench-user", .user_email = "bench@example.com",
                                               .phone_uuid = kPhone, .pc_uuid = "BENCH-PC"});
    hl::E2E_SESSION_KEY.set(kKey);
    auto s = hl::server::start_lan_server({.context = {.pc_uuid = "BENCH-PC"}, .bind_address = "127.0.0.1"});
    if (!s) {
      std::fprintf(stderr, "LAN server did not start: %s\n", s.error().c_str());
      std::exit(1);
    }
    lan = std::move(*s);
  }
  ~Server() {
    lan->stop();
    std::filesystem::remove_all(dir);
  }
};

Server& server() {
  static Server s;
  return s;
}

// One request on a fresh loopback connection; the status code of the answer.
int post_clipboard(std::uint16_t port, const std::string& body) {
  std::string req = "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "x-device-uuid: " + std::string(kPhone) + "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  auto reply = hl::test_support::loopback_http(port, req);
  return reply ? hl::test_support::http_status(*reply) : -1;
}

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))];
}

void BM_ClipboardPush(benchmark::State& state, int which) {
  const std::uint16_t port = server().lan->port();
  const std::string& plaintext = payload(which);
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = sealed_body(plaintext);  // fresh seq: each push is new to the replay cache
    hl::CLIPBOARD_APPLIED_AT.set(0);
    state.ResumeTiming();
    if (int status = post_clipboard(port, body); status != 200) {
      state.SkipWithError(("the push was answered " + std::to_string(status)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

void BM_OpenEnvelopeOnly(benchmark::State& state, int which) {
  const std::string& plaintext = payload(which);
  // What the route does with the body before the handler runs, and the
  // handler's opening: the JSON envelope read, then opened.
  const std::string body = sealed_body(plaintext);
  for (auto _ : state) {
    auto parsed = hl::read_record<hl::Envelope>(body);
    auto opened = hl::open_envelope(kKey, *parsed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

void stats(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_ClipboardPush, text_100KiB, 0)->Apply(stats);
BENCHMARK_CAPTURE(BM_ClipboardPush, png_4MiB, 1)->Apply(stats);
BENCHMARK_CAPTURE(BM_OpenEnvelopeOnly, text_100KiB, 0)->Apply(stats);
BENCHMARK_CAPTURE(BM_OpenEnvelopeOnly, png_4MiB, 1)->Apply(stats);

}  // namespace

BENCHMARK_MAIN();
