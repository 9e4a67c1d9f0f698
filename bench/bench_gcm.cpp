// AES-256-GCM sealing and opening through core (gcm_seal/gcm_open) against
// the same work done directly with OpenSSL's EVP interface, in one run. The
// ratio lines at the end are the raw time over ours: 1.00 means our wrapper
// costs nothing, the target is at least 0.95.
//
// Then an envelope opened as a sealed request's body is, through the LAN
// routes' own two steps (server::envelope_from_json reading the body in place,
// server::open_with_session_key decoding the base64 and opening it into
// the plaintext it returns), for plaintexts of 64 KiB to 4 MiB, against what `openssl speed
// -evp aes-256-gcm -decrypt` measures: raw EVP decryption of the same bytes in
// place in one buffer, keyed per call. Target: at least 0.75 of raw.

#include <benchmark/benchmark.h>

#include "targets.hpp"
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "platform/system.hpp"
#include "server/sealed.hpp"
#include "server/wire.hpp"

namespace {

using hl::Bytes;

struct Size {
  const char* label;
  std::size_t bytes;
};
constexpr Size kSizes[] = {{"2MiB", std::size_t{2} << 20}, {"64KiB", std::size_t{64} << 10}};

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();
const hl::Nonce12 kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::uint8_t kAad[8] = {0, 0, 0, 0, 0, 0, 0, 42};  // a data-port chunk offset

Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The plain EVP sequence, keyed anew per call like ours, into a buffer that
// the caller owns and reuses: the floor our wrapper is measured against.
const EVP_CIPHER* raw_cipher() {
  static std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

bool raw_seal(const Bytes& in, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), raw_cipher(), kKey.data(), kNonce.data(), nullptr) != 1) return false;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, kAad, sizeof kAad) != 1) return false;
  if (EVP_EncryptUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + n + tail) == 1;
}

bool raw_open(const Bytes& in, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const int ct_len = static_cast<int>(in.size() - 16);
  if (EVP_DecryptInit_ex2(ctx.get(), raw_cipher(), kKey.data(), kNonce.data(), nullptr) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, kAad, sizeof kAad) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), out, &n, in.data(), ct_len) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + ct_len)) != 1) {
    return false;
  }
  int tail = 0;
  return EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
}

// Each case is run twice: producing an owned result buffer per call (what
// gcm_seal/gcm_open return; raw allocates the same vector), and into one
// buffer reused across calls (gcm_seal_into/gcm_open_into; raw writes the
// same buffer). Ours and raw do the same work in both, so the ratio is the
// wrapper's own cost.
void ours_seal(benchmark::State& state, std::size_t size) {
  const Bytes in = payload(size);
  for (auto _ : state) {
    auto sealed = hl::gcm_seal(kKey, kNonce, kAad, in);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ours_open(benchmark::State& state, std::size_t size) {
  const Bytes sealed = *hl::gcm_seal(kKey, kNonce, kAad, payload(size));
  for (auto _ : state) {
    auto plain = hl::gcm_open(kKey, kNonce, kAad, sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ours_seal_into(benchmark::State& state, std::size_t size) {
  const Bytes in = payload(size);
  Bytes out(size + 16);
  for (auto _ : state) {
    if (!hl::gcm_seal_into(kKey, kNonce, kAad, in, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ours_open_into(benchmark::State& state, std::size_t size) {
  const Bytes sealed = *hl::gcm_seal(kKey, kNonce, kAad, payload(size));
  Bytes out(size);
  for (auto _ : state) {
    if (!hl::gcm_open_into(kKey, kNonce, kAad, sealed, out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void raw_seal_owned(benchmark::State& state, std::size_t size) {
  const Bytes in = payload(size);
  for (auto _ : state) {
    Bytes out(size + 16);
    if (!raw_seal(in, out.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void raw_open_owned(benchmark::State& state, std::size_t size) {
  const Bytes sealed = *hl::gcm_seal(kKey, kNonce, kAad, payload(size));
  for (auto _ : state) {
    Bytes out(size);
    if (!raw_open(sealed, out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void raw_seal_into(benchmark::State& state, std::size_t size) {
  const Bytes in = payload(size);
  Bytes out(size + 16);
  for (auto _ : state) {
    if (!raw_seal(in, out.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void raw_open_into(benchmark::State& state, std::size_t size) {
  const Bytes sealed = *hl::gcm_seal(kKey, kNonce, kAad, payload(size));
  Bytes out(size);
  for (auto _ : state) {
    if (!raw_open(sealed, out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// --- envelopes ---------------------------------------------------------------------------

constexpr Size kEnvelopeSizes[] = {
    {"64KiB", std::size_t{64} << 10}, {"1MiB", std::size_t{1} << 20}, {"4MiB", std::size_t{4} << 20}};

// A JSON text of the size, like a clipboard payload's.
std::string plaintext_of(std::size_t n) {
  std::string text = R"({"content_type":"text","text":")";
  while (text.size() + 2 < n) text.push_back(static_cast<char>('a' + text.size() % 26));
  return text + "\"}";
}

std::string envelope_body(std::size_t size) {
  return hl::write_compact(*hl::seal_envelope_with(kKey, kNonce, 1'700'000'000'000, hl::as_bytes(plaintext_of(size)), 7));
}

void envelope_open(benchmark::State& state, std::size_t size) {
  const std::string body = envelope_body(size);
  hl::E2E_SESSION_KEY.set(kKey);
  for (auto _ : state) {
    auto envelope = hl::server::envelope_from_json(body);
    if (!envelope) state.SkipWithError("the body is not an envelope");
    auto plain = hl::server::open_with_session_key(*envelope);
    if (!plain) state.SkipWithError("the envelope did not open");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void raw_decrypt(benchmark::State& state, std::size_t size) {
  const auto envelope = *hl::read_record<hl::Envelope>(envelope_body(size));
  const Bytes nonce = *hl::base64_decode(envelope.n);
  const std::string aad = hl::envelope_aad(envelope.ts, envelope.seq);
  const Bytes sealed = *hl::base64_decode(envelope.c);
  const int ct_len = static_cast<int>(sealed.size() - 16);
  const Bytes tag(sealed.end() - 16, sealed.end());
  Bytes buffer(sealed.begin(), sealed.end() - 16);
  // One round on the ciphertext: the tag must hold. Later rounds decipher the
  // buffer the round before left (as openssl speed does, which checks nothing).
  auto round = [&]() {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    return EVP_DecryptInit_ex2(ctx.get(), raw_cipher(), kKey.data(), nonce.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx.get(), buffer.data(), &n, buffer.data(), ct_len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), buffer.data() + n, &tail) == 1;
  };
  if (!round()) state.SkipWithError("raw AES-GCM did not open");
  for (auto _ : state) {
    benchmark::DoNotOptimize(round());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

using BenchFn = void (*)(benchmark::State&, std::size_t);
struct Pair {
  const char* ours_name;
  BenchFn ours;
  const char* raw_name;
  BenchFn raw;
};
constexpr Pair kPairs[] = {
    {"gcm_seal", ours_seal, "raw_seal", raw_seal_owned},
    {"gcm_open", ours_open, "raw_open", raw_open_owned},
    {"gcm_seal_into", ours_seal_into, "raw_seal_into", raw_seal_into},
    {"gcm_open_into", ours_open_into, "raw_open_into", raw_open_into},
};

// Prints as usual and keeps each run's time per iteration by name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the case; without, the one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedCPUTime();
        medians_ = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_) {
        times_[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
  bool medians_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  for (const auto& size : kSizes) {
    for (const auto& pair : kPairs) {
      const std::string suffix = std::string("/") + size.label;
      benchmark::RegisterBenchmark((pair.raw_name + suffix).c_str(), pair.raw, size.bytes);
      benchmark::RegisterBenchmark((pair.ours_name + suffix).c_str(), pair.ours, size.bytes);
    }
  }
  for (const auto& size : kEnvelopeSizes) {
    const std::string suffix = std::string("/") + size.label;
    benchmark::RegisterBenchmark(("raw_decrypt_in_place" + suffix).c_str(), raw_decrypt, size.bytes);
    benchmark::RegisterBenchmark(("envelope_open" + suffix).c_str(), envelope_open, size.bytes);
  }
  // Defaults for a steady ratio on a busy machine: repetitions in random
  // interleaving, medians only. Flags given on the command line come later
  // and win.
  std::vector<char*> args(argv, argv + argc);
  char reps[] = "--benchmark_repetitions=7";
  char shuffle[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char min_time[] = "--benchmark_min_time=0.1";
  args.insert(args.begin() + 1, {reps, shuffle, aggregates, min_time});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.times();
  for (const auto& size : kSizes) {
    for (const auto& pair : kPairs) {
      const std::string suffix = std::string("/") + size.label;
      auto ours = t.find(pair.ours_name + suffix);
      auto raw = t.find(pair.raw_name + suffix);
      if (ours == t.end() || raw == t.end() || ours->second <= 0) continue;
      hl::bench::print_ratio(std::string("ratio ") + pair.ours_name + "/raw " + size.label, raw->second / ours->second,
                             hl::bench::at_least(0.95));
    }
  }
  for (const auto& size : kEnvelopeSizes) {
    const std::string suffix = std::string("/") + size.label;
    auto ours = t.find("envelope_open" + suffix), raw = t.find("raw_decrypt_in_place" + suffix);
    if (ours == t.end() || raw == t.end() || ours->second <= 0) continue;
    char detail[96];
    const double gb = static_cast<double>(size.bytes) / 1e9;
    std::snprintf(detail, sizeof detail, " (%.2f GB/s; raw AES-256-GCM decrypt %.2f GB/s)",
                  gb / (ours->second / 1e9), gb / (raw->second / 1e9));
    hl::bench::print_ratio(std::string("envelope open ") + size.label + " / raw AES-256-GCM decrypt",
                           raw->second / ours->second, hl::bench::at_least(0.75), detail);
  }
  hl::bench::print_target_summary();
  return 0;
}
