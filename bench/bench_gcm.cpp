// AES-256-GCM sealing and opening through core (gcm_seal/gcm_open) against
// the same work done directly with OpenSSL's EVP interface, in one run, the
// two measured in turns in one loop, the ratio the median of the turns'
// own ratios. The ratio lines are the raw time over ours: 1.00 means our wrapper
// costs nothing, the target is at least 0.95.
//
// Then an envelope opened as a sealed request's body is, through the LAN
// routes' own two steps (server::envelope_from_json reading the body in place,
// a long ciphertext's base64 decoded as it is read, and
// server::open_with_session_key opening it into the plaintext it returns), for
// plaintexts of 64 KiB to 4 MiB, against what `openssl speed
// -evp aes-256-gcm -decrypt` measures: raw EVP decryption of the same bytes in
// place in one buffer, keyed per call. Target: at least 0.75 of raw.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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
#include "targets.hpp"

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
// wrapper's own cost. Each case is a step: one call; false when it failed.
using Step = std::function<bool()>;

struct Case {
  std::string ours_name, raw_name;
  Step ours, raw;
};

std::vector<Case> cipher_cases(std::size_t size, const std::string& label) {
  auto in = std::make_shared<Bytes>(payload(size));
  auto sealed = std::make_shared<Bytes>(*hl::gcm_seal(kKey, kNonce, kAad, *in));
  auto out = std::make_shared<Bytes>(size + 16);
  auto plain_out = std::make_shared<Bytes>(size);
  const std::string suffix = " " + label;
  return {
      {"gcm_seal" + suffix, "raw_seal" + suffix,
       [=] {
         auto r = hl::gcm_seal(kKey, kNonce, kAad, *in);
         benchmark::DoNotOptimize(r->data());
         return r.has_value();
       },
       [=] {
         Bytes o(size + 16);
         const bool ok = raw_seal(*in, o.data());
         benchmark::DoNotOptimize(o.data());
         return ok;
       }},
      {"gcm_open" + suffix, "raw_open" + suffix,
       [=] {
         auto r = hl::gcm_open(kKey, kNonce, kAad, *sealed);
         benchmark::DoNotOptimize(r->data());
         return r.has_value();
       },
       [=] {
         Bytes o(size);
         const bool ok = raw_open(*sealed, o.data());
         benchmark::DoNotOptimize(o.data());
         return ok;
       }},
      {"gcm_seal_into" + suffix, "raw_seal_into" + suffix,
       [=] { return hl::gcm_seal_into(kKey, kNonce, kAad, *in, *out).has_value(); },
       [=] { return raw_seal(*in, out->data()); }},
      {"gcm_open_into" + suffix, "raw_open_into" + suffix,
       [=] { return hl::gcm_open_into(kKey, kNonce, kAad, *sealed, *plain_out).has_value(); },
       [=] { return raw_open(*sealed, plain_out->data()); }},
  };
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
  return hl::write_compact(
      *hl::seal_envelope_with(kKey, kNonce, 1'700'000'000'000, hl::as_bytes(plaintext_of(size)), 7));
}

Step envelope_open(std::size_t size) {
  auto body = std::make_shared<std::string>(envelope_body(size));
  return [=] {
    auto envelope = hl::server::envelope_from_json(*body);
    if (!envelope) return false;
    auto plain = hl::server::open_with_session_key(*envelope);
    if (!plain) return false;
    benchmark::DoNotOptimize(plain->data());
    return true;
  };
}

// What `openssl speed -evp aes-256-gcm -decrypt` measures: the envelope's
// ciphertext deciphered in place in one buffer, keyed per call. The first
// call deciphers the real ciphertext and its tag must hold; later calls
// decipher what the call before left (as openssl speed does, which checks
// nothing).
Step raw_decrypt(std::size_t size) {
  const auto envelope = *hl::read_record<hl::Envelope>(envelope_body(size));
  struct State {
    Bytes nonce, tag, buffer;
    std::string aad;
    int ct_len = 0;
    bool first = true;
  };
  auto st = std::make_shared<State>();
  st->nonce = *hl::base64_decode(envelope.n);
  st->aad = hl::envelope_aad(envelope.ts, envelope.seq);
  const Bytes sealed = *hl::base64_decode(envelope.c);
  st->ct_len = static_cast<int>(sealed.size() - 16);
  st->tag.assign(sealed.end() - 16, sealed.end());
  st->buffer.assign(sealed.begin(), sealed.end() - 16);
  return [st] {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    const bool ok = EVP_DecryptInit_ex2(ctx.get(), raw_cipher(), kKey.data(), st->nonce.data(), nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(st->aad.data()),
                                      static_cast<int>(st->aad.size())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), st->buffer.data(), &n, st->buffer.data(), st->ct_len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, st->tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), st->buffer.data() + n, &tail) == 1;
    benchmark::DoNotOptimize(st->buffer.data());
    const bool counts = ok || !st->first;
    st->first = false;
    return counts;
  };
}

// Seconds per call of `step`, over a batch of `calls`; negative when a call failed.
double per_call(const Step& step, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    if (!step()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Ours and raw measured in one loop, batch after batch in turns (which goes
// first alternating). A busy moment of the machine, or the processor's clock
// changing, falls on the two batches of a turn alike, so the ratio of each
// turn holds where each figure alone would move; the line's ratio is the
// median of the turns' ratios, its rates the best batch of each. Each batch
// takes some 5 ms. The middle half of the turns' ratios is printed with it: a
// wide one says the machine was busy and the line is not to be trusted.
struct Interleaved {
  double ours = -1, raw = -1;  // best seconds per call
  double ratio = 0;            // median over the turns of raw / ours
  double low = 0, high = 0;    // first and third quartile of the turns' ratios
};

Interleaved interleaved(const Step& ours, const Step& raw, int rounds) {
  const double guess = std::max(1e-7, std::max(per_call(ours, 1), per_call(raw, 1)));
  const int calls = std::max(1, static_cast<int>(0.005 / guess));
  Interleaved result;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, w = 0;
    if (r % 2 == 0) {
      o = per_call(ours, calls);
      w = per_call(raw, calls);
    } else {
      w = per_call(raw, calls);
      o = per_call(ours, calls);
    }
    if (o <= 0 || w <= 0) return {};
    result.ours = result.ours < 0 ? o : std::min(result.ours, o);
    result.raw = result.raw < 0 ? w : std::min(result.raw, w);
    ratios.push_back(w / o);
  }
  std::sort(ratios.begin(), ratios.end());
  result.ratio = ratios[ratios.size() / 2];
  result.low = ratios[ratios.size() / 4];
  result.high = ratios[ratios.size() * 3 / 4];
  return result;
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  hl::E2E_SESSION_KEY.set(kKey);
  const int rounds = 61;
  for (const auto& size : kSizes) {
    for (const auto& c : cipher_cases(size.bytes, size.label)) {
      const Interleaved m = interleaved(c.ours, c.raw, rounds);
      if (m.ours <= 0) {
        std::printf("ERROR OCCURRED: %s or %s failed\n", c.ours_name.c_str(), c.raw_name.c_str());
        continue;
      }
      const double gb = static_cast<double>(size.bytes) / 1e9;
      char detail[128];
      std::snprintf(detail, sizeof detail,
                    " (median of %d interleaved turns, middle half %.2f-%.2f; best %.2f GB/s, raw %.2f GB/s)", rounds,
                    m.low, m.high, gb / m.ours, gb / m.raw);
      std::string name = c.ours_name.substr(0, c.ours_name.find(' '));
      hl::bench::print_ratio("ratio " + name + "/raw " + size.label, m.ratio, hl::bench::at_least(0.95), detail);
    }
  }
  for (const auto& size : kEnvelopeSizes) {
    const Interleaved m = interleaved(envelope_open(size.bytes), raw_decrypt(size.bytes), rounds);
    if (m.ours <= 0) {
      std::printf("ERROR OCCURRED: the envelope of %s did not open\n", size.label);
      continue;
    }
    char detail[160];
    const double gb = static_cast<double>(size.bytes) / 1e9;
    std::snprintf(detail, sizeof detail,
                  " (median of %d interleaved turns, middle half %.2f-%.2f; best %.2f GB/s, raw AES-256-GCM decrypt "
                  "%.2f GB/s)",
                  rounds, m.low, m.high, gb / m.ours, gb / m.raw);
    hl::bench::print_ratio(std::string("envelope open ") + size.label + " / raw AES-256-GCM decrypt", m.ratio,
                           hl::bench::at_least(0.75), detail);
  }
  hl::bench::print_target_summary();
  return 0;
}
