// AES-256-GCM sealing and opening through core (gcm_seal/gcm_open) against
// the same work done directly with OpenSSL's EVP interface, in one run. The
// ratio lines at the end are the raw time over ours: 1.00 means our wrapper
// costs nothing, the target is at least 0.95.

#include <benchmark/benchmark.h>

#include "targets.hpp"
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"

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
  for (const auto& size : kSizes) {
    for (const auto& pair : kPairs) {
      const std::string suffix = std::string("/") + size.label;
      benchmark::RegisterBenchmark((pair.raw_name + suffix).c_str(), pair.raw, size.bytes);
      benchmark::RegisterBenchmark((pair.ours_name + suffix).c_str(), pair.ours, size.bytes);
    }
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
  hl::bench::print_target_summary();
  return 0;
}
