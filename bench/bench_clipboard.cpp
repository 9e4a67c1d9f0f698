// Clipboard push from the phone over loopback: a 100 KiB text and a 4 MiB PNG
// sent as sealed POST /clipboard requests to the real LAN server (route table,
// session filter, handler, writer into the clipboard folder), and, in the same
// run, each part of that push done alone on the same bytes:
//
//   read     the request over loopback to the server and its body read as an
//            envelope (a push from a phone that is not paired: the route reads
//            the body, then refuses it)
//   open     the envelope opened under the session key (base64, AES-GCM) and
//            the plaintext read as a ClipboardPayload
//   decode   the picture's base64 and the PNG decoded to pixels (images only):
//            the decoder alone
//   convert  what the clipboard needs besides: the PNG file's digest alone
//            (in the push, the PNG is decoded straight into the CF_DIBV5
//            rows, while a thread beside writes the file and each finished
//            part of the bitmap ahead into the folder and takes the file's
//            digest), or the text as UTF-16 and its digest
//   write    the formats, made beforehand, placed in the clipboard folder
//
// Medians over the repetitions; the lines at the end give the parts beside the
// whole push, and each push against its baseline with its target: the text
// push at most 3 times a bare sealed request (a sealed GET /health, its token
// minted and its status opened) on a connection made the same way, the PNG
// push at most 2 times the decoder alone.
//
// The envelope's opening on its own, against raw AES-GCM, is bench_gcm's.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "app/features.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/item.hpp"
#include "clipboard/writer.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "platform/clipboard.hpp"
#include "platform/system.hpp"
#include "server/lan_server.hpp"
#include "server/sealed.hpp"
#include "targets.hpp"
#include "testing/loopback_http.hpp"

namespace {

constexpr const char* kPhone = "BENCH-PHONE";
constexpr const char* kStranger = "BENCH-NOT-PAIRED";

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}();

std::uint64_t g_seq = 1;

enum Which { kText = 0, kPng = 1 };
constexpr const char* kLabel[] = {"text_100KiB", "png_4MiB"};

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
  return which == kText ? text : png;
}

std::string sealed_body(const std::string& plaintext) {
  hl::Nonce12 nonce{};
  nonce[0] = static_cast<std::uint8_t>(g_seq);
  auto env = hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(), hl::as_bytes(plaintext), ++g_seq);
  return hl::write_compact(*env);
}

struct Server {
  hl::app::Features features;  // the routes' own, outliving the LAN server
  std::unique_ptr<hl::server::LanServer> lan;
  std::filesystem::path dir;

  Server() {
    dir = std::filesystem::temp_directory_path() / ("hl-bench-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("HL_CLIPBOARD_DIR", dir.c_str(), 1);
    hl::app::register_features();
    hl::server::register_routes(hl::app::lan_routes(features));
    hl::SIGNED_OUT.set(false);
    hl::AUTH_SESSION.set(hl::AuthSession{"jwt", "bench-user"});
    hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = "bench-user", .user_email = "bench@example.com",
                                               .phone_uuid = kPhone, .pc_uuid = "BENCH-PC"});
    hl::E2E_SESSION_KEY.set(kKey);
    hl::set_this_pc_uuid("BENCH-PC");
    auto s = hl::server::start_lan_server({.bind_address = "127.0.0.1"});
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

// A push as the phone sends it, on a connection of its own.
std::string clipboard_request(const std::string& body, const char* device = kPhone) {
  return "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-device-uuid: " +
         std::string(device) + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The request on a fresh loopback connection; the status code of the answer.
int send_request(std::uint16_t port, const std::string& request) {
  auto reply = hl::test_support::loopback_http(port, request);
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
    // A fresh seq: each push is new to the replay cache. Making the request
    // is the phone's work, not timed.
    const std::string request = clipboard_request(sealed_body(plaintext));
    server().features.clipboard.CLIPBOARD_APPLIED_AT.set(0);
    state.ResumeTiming();
    if (int status = send_request(port, request); status != 200) {
      state.SkipWithError(("the push was answered " + std::to_string(status)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

// --- the parts ------------------------------------------------------------------------------

void BM_Read(benchmark::State& state, int which) {
  const std::uint16_t port = server().lan->port();
  const std::string request = clipboard_request(sealed_body(payload(which)), kStranger);
  for (auto _ : state) {
    // No pairing of that phone: the session filter refuses after the body was
    // read, and GET /clipboard then refuses the path by method (405).
    if (int status = send_request(port, request); status != 405) {
      state.SkipWithError(("the read was answered " + std::to_string(status)).c_str());
      break;
    }
  }
}

void BM_Open(benchmark::State& state, int which) {
  (void)server();  // the session key
  const std::string body = sealed_body(payload(which));
  const auto envelope = *hl::read_record<hl::Envelope>(body);
  for (auto _ : state) {
    // As the route's sealed-body step does, without its replay check.
    auto plaintext = hl::server::open_with_session_key(envelope);
    if (!plaintext) {
      state.SkipWithError("the envelope did not open");
      break;
    }
    auto record = hl::read_record<hl::ClipboardPayload>(*plaintext);
    if (!record) state.SkipWithError("the payload did not read");
    benchmark::DoNotOptimize(record);
  }
}

void BM_Decode(benchmark::State& state) {
  const auto record = *hl::read_record<hl::ClipboardPayload>(payload(kPng));
  for (auto _ : state) {
    auto file = hl::base64_decode(*record.image_base64);
    auto image = hl::decode_image(*file);
    if (!image) state.SkipWithError("the picture did not decode");
    benchmark::DoNotOptimize(image);
  }
}

void BM_Convert(benchmark::State& state, int which) {
  const auto record = *hl::read_record<hl::ClipboardPayload>(payload(which));
  if (which == kText) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(hl::utf16le_with_nul(*record.text));
      benchmark::DoNotOptimize(hl::sha256_hex(hl::as_bytes(*record.text)));
    }
    return;
  }
  // The PNG is decoded straight into the bitmap's rows: what is left is the file's digest.
  const hl::Bytes file = *hl::base64_decode(*record.image_base64);
  for (auto _ : state) benchmark::DoNotOptimize(hl::sha256_hex(file));
}

// Opens the clipboard, empties it and sets the formats, as the writer does.
bool place(std::initializer_list<std::pair<std::string_view, hl::ByteView>> formats) {
  auto clip = hl::platform::ClipboardAccess::open();
  if (!clip || !clip->empty()) return false;
  for (const auto& [format, bytes] : formats)
    if (!clip->set(format, bytes)) return false;
  return true;
}

void BM_Write(benchmark::State& state, int which) {
  (void)server();  // the clipboard folder
  const auto record = *hl::read_record<hl::ClipboardPayload>(payload(which));
  if (which == kText) {
    const hl::Bytes utf16 = hl::utf16le_with_nul(*record.text);
    for (auto _ : state)
      if (!place({{hl::platform::kFormatUnicodeText, utf16}})) state.SkipWithError("the text was not placed");
    return;
  }
  const hl::Bytes file = *hl::base64_decode(*record.image_base64);
  const hl::Bytes dib = *hl::decode_png_to_dibv5(file);
  for (auto _ : state)
    if (!place({{hl::platform::kFormatPng, file}, {hl::platform::kFormatDibV5, dib}}))
      state.SkipWithError("the picture was not placed");
}

// The bare sealed request: the paired phone's heartbeat, a LAN token minted
// under the session key, on a fresh connection as the push's, its sealed
// status opened.
void BM_SealedHealth(benchmark::State& state) {
  const std::uint16_t port = server().lan->port();
  for (auto _ : state) {
    const std::uint64_t seq = ++g_seq;
    hl::Nonce12 nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    nonce[8] = 0x48;  // apart from the pushes' nonces
    const auto e = *hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(),
                                           hl::as_bytes(std::string(R"({"t":"lan","m":"GET","p":"/health","u":")") +
                                                        kPhone + R"("})"),
                                           seq);
    const std::string token = "hl1." + e.n + "." + e.c + "." + std::to_string(e.ts) + "." + std::to_string(e.seq);
    auto reply = hl::test_support::loopback_http(
        port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-hl-auth: " + token + "\r\nx-device-uuid: " + kPhone +
                  "\r\nConnection: close\r\n\r\n");
    const int status = reply ? hl::test_support::http_status(*reply) : -1;
    const std::string body = reply ? hl::test_support::http_body(*reply) : "";
    const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
    const auto sealed = status == 200 && json.is_object() && json.contains("sealed")
                            ? hl::read_record_value<hl::Envelope>(json["sealed"])
                            : std::unexpected(std::string("no sealed status"));
    if (!sealed || !hl::open_envelope(kKey, *sealed)) {
      state.SkipWithError(("the sealed heartbeat was answered " + std::to_string(status) + " " + body).c_str());
      break;
    }
  }
}

// Prints as usual and keeps each case's median time (ms) by name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of a case registered as "<part>/<label>", or a negative value.
  double ms(const std::string& part, const char* label) const {
    for (const auto& [name, t] : medians_)
      if (name.rfind(part + "/" + label, 0) == 0) return t;
    return -1;
  }

 private:
  std::map<std::string, double> medians_;
};

void registered(const char* part, const char* label, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark((std::string(part) + "/" + label).c_str(), std::move(fn))
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(30)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

void summary(const RecordingReporter& r, int which) {
  const char* label = kLabel[which];
  const double push = r.ms("push", label), read = r.ms("read", label), open = r.ms("open", label),
               decode = which == kPng ? r.ms("decode", label) : 0, convert = r.ms("convert", label),
               write = r.ms("write", label);
  if (push < 0 || read < 0 || open < 0 || decode < 0 || convert < 0 || write < 0) return;
  const double parts = read + open + decode + convert + write;
  std::printf("%s push %.2f ms: read %.2f, open %.2f, decode %.2f, convert %.2f, write %.2f (parts %.2f, rest %.2f)\n",
              label, push, read, open, decode, convert, write, parts, push - parts);
  if (which == kPng) {
    hl::bench::print_ratio("4 MiB PNG push / decoder alone", push / decode, hl::bench::at_most(2));
  } else {
    const double health = r.ms("sealed_health", "x");
    if (health <= 0) return;
    char detail[64];
    std::snprintf(detail, sizeof detail, " (sealed GET /health %.2f ms)", health);
    hl::bench::print_ratio(std::string(label) + " push / sealed GET /health", push / health, hl::bench::at_most(3),
                           detail);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  for (int which : {kText, kPng}) {
    const char* label = kLabel[which];
    registered("push", label, [which](benchmark::State& s) { BM_ClipboardPush(s, which); });
    registered("read", label, [which](benchmark::State& s) { BM_Read(s, which); });
    registered("open", label, [which](benchmark::State& s) { BM_Open(s, which); });
    if (which == kPng) registered("decode", label, [](benchmark::State& s) { BM_Decode(s); });
    registered("convert", label, [which](benchmark::State& s) { BM_Convert(s, which); });
    registered("write", label, [which](benchmark::State& s) { BM_Write(s, which); });
  }
  registered("sealed_health", "x", [](benchmark::State& s) { BM_SealedHealth(s); });
  // Parts and pushes in random interleaving, so that a busy moment of the
  // machine does not land on one of them only. Flags on the command line win.
  std::vector<char*> args(argv, argv + argc);
  char shuffle[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, shuffle);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int which : {kText, kPng}) summary(reporter, which);
  hl::bench::print_target_summary();
  return 0;
}
