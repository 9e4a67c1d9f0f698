#include "core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/global.hpp"

namespace hl {

std::atomic<std::uint64_t> ENVELOPE_SEQ{1};

namespace {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

constexpr std::size_t kTagLen = 16;
// EVP update calls take an int length; larger buffers go in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
constexpr std::string_view kSessionInfo = "harborlume-v1";

// The algorithm object is looked up once; each call still keys its own context.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A pointer OpenSSL accepts for an empty buffer (some calls refuse null).
const unsigned char* nonnull(ByteView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

bool all_zero(const Key32& k) {
  unsigned char acc = 0;
  for (auto b : k) acc |= b;
  return acc == 0;
}

using ReplayEntry = std::pair<std::int64_t, std::uint64_t>;
// Accepted (ts, seq) pairs in acceptance order; the lock is held for one
// trim-search-append step only.
Global<std::vector<ReplayEntry>> REPLAY_CACHE;

constexpr std::uint64_t kReplayWindowMs = 60'000;

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

std::string pair_id(std::string_view a, std::string_view b) {
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  auto [lo, hi] = b < a ? std::pair{b, a} : std::pair{a, b};
  std::string out;
  out.reserve(lo.size() + 1 + hi.size());
  out.append(lo).append(":").append(hi);
  return out;
}

Key32 x25519_public_key(const Key32& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    // Only an allocation failure inside OpenSSL gets here; there is no key to give.
    std::fputs("X25519 public key computation failed\n", stderr);
    std::abort();
  }
  return pub;
}

std::expected<Key32, std::string> x25519_shared(const Key32& private_key, const Key32& peer_public) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return std::unexpected("X25519 key could not be loaded.");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::unexpected("X25519 key agreement could not be set up.");
  }
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses to derive exactly when the result would be all zero (a
  // low-order or zero peer value); the check below covers libraries that don't.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size() || all_zero(shared)) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::unexpected("garbage peer key (all-zero shared secret)");
  }
  return shared;
}

std::expected<Bytes, std::string> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected("hkdf failed");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected("hkdf failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(nonnull(ikm)), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(nonnull(salt)), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(nonnull(info)), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (length == 0 || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected("hkdf failed");
  }
  return out;
}

std::expected<Key32, std::string> decode_peer_public_key(std::string_view peer_public_key_text) {
  auto decoded = base64_decode(trim_unicode_space(peer_public_key_text));
  if (!decoded) return std::unexpected("peer public key not base64");
  if (decoded->size() != 32) return std::unexpected("peer public key wrong length");
  Key32 key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

std::expected<Key32, std::string> derive_session_key_from(const Key32& identity_key,
                                                          std::string_view peer_public_key_text,
                                                          std::string_view salt) {
  auto peer = decode_peer_public_key(peer_public_key_text);
  if (!peer) return std::unexpected(peer.error());
  auto shared = x25519_shared(identity_key, *peer);
  if (!shared) return std::unexpected(shared.error());
  auto okm = hkdf_sha256(as_bytes(salt), *shared, as_bytes(kSessionInfo), 32);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!okm || okm->size() != 32) return std::unexpected("hkdf failed");
  Key32 key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  return key;
}

std::string envelope_aad(std::int64_t ts, std::uint64_t seq) {
  return std::to_string(ts) + "." + std::to_string(seq);
}

namespace {

bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypt) {
  int n = 0;
  for (std::size_t off = 0; off < aad.size(); off += kMaxUpdate) {
    int len = static_cast<int>(std::min(kMaxUpdate, aad.size() - off));
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &n, aad.data() + off, len)
                     : EVP_DecryptUpdate(ctx, nullptr, &n, aad.data() + off, len);
    if (ok != 1) return false;
  }
  return true;
}

// Runs the cipher over `in` straight into `out` (same length); false on any failure.
bool transform(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, bool encrypt) {
  std::size_t written = 0;
  for (std::size_t off = 0; off < in.size(); off += kMaxUpdate) {
    int len = static_cast<int>(std::min(kMaxUpdate, in.size() - off));
    int n = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + written, &n, in.data() + off, len)
                     : EVP_DecryptUpdate(ctx, out + written, &n, in.data() + off, len);
    if (ok != 1) return false;
    written += static_cast<std::size_t>(n);
  }
  return written == in.size();
}

}  // namespace

std::expected<void, std::string> gcm_seal_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                               ByteView plaintext, std::span<std::uint8_t> out) {
  const std::unexpected<std::string> failed("encrypt failed");
  if (out.size() != plaintext.size() + kTagLen) return failed;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (!ctx || !cipher || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return failed;
  }
  if (!feed_aad(ctx.get(), aad, true) || !transform(ctx.get(), plaintext, out.data(), true)) return failed;
  std::uint8_t* tag = out.data() + plaintext.size();
  int n = 0;
  // GCM holds nothing back, so Final writes no bytes (the tag slot is its scratch).
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &n) != 1 || n != 0) return failed;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1) return failed;
  return {};
}

std::expected<void, std::string> gcm_open_into(const Key32& key, const Nonce12& nonce, ByteView aad,
                                               ByteView ciphertext_and_tag, std::span<std::uint8_t> out) {
  const std::unexpected<std::string> failed("auth failed");
  if (ciphertext_and_tag.size() < kTagLen || out.size() != ciphertext_and_tag.size() - kTagLen) return failed;
  const std::size_t ct_len = out.size();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (!ctx || !cipher || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return failed;
  }
  unsigned char tag[kTagLen];
  std::copy_n(ciphertext_and_tag.data() + ct_len, kTagLen, tag);
  unsigned char tail[kTagLen];
  int n = 0;
  // The tag comparison inside OpenSSL is constant-time.
  bool ok = feed_aad(ctx.get(), aad, false) &&
            transform(ctx.get(), ciphertext_and_tag.first(ct_len), out.data(), false) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), tail, &n) == 1 && n == 0;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());  // never leave unauthenticated plaintext behind
    return failed;
  }
  return {};
}

std::expected<Bytes, std::string> gcm_seal(const Key32& key, const Nonce12& nonce, ByteView aad,
                                           ByteView plaintext) {
  Bytes out(plaintext.size() + kTagLen);  // the one allocation of the call
  auto r = gcm_seal_into(key, nonce, aad, plaintext, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, std::string> gcm_open(const Key32& key, const Nonce12& nonce, ByteView aad,
                                           ByteView ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kTagLen) return std::unexpected("auth failed");
  Bytes out(ciphertext_and_tag.size() - kTagLen);
  auto r = gcm_open_into(key, nonce, aad, ciphertext_and_tag, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<Envelope, std::string> seal_envelope_with(const Key32& key, const Nonce12& nonce, std::int64_t ts,
                                                        ByteView plaintext, std::uint64_t seq) {
  auto sealed = gcm_seal(key, nonce, as_bytes(envelope_aad(ts, seq)), plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return Envelope{.n = base64_encode(nonce), .c = base64_encode(*sealed), .ts = ts, .seq = seq};
}

namespace {

constexpr const char* kNotBase64 = "ciphertext not base64";
constexpr const char* kAuthFailed = "auth failed - not from the paired device";

// Decodes `text` (its padding `pad` symbols) into `out`, the ciphertext and
// the tag, and deciphers it there: null when the tag holds, else the fault.
// Each slice is decoded into its place and deciphered while it is still in the
// cache; the tag's 16 bytes land at the end. `ready` is false when the
// context could not be keyed (the text is still checked first).
//
// A text of megabytes is in no cache by then (reading the body as JSON went
// through all of it), and the decoder is many times quicker than the cipher:
// left to itself it would wait on memory at each slice, the processor's own
// prefetching idle while the cipher runs. So while the cipher works on one
// slice, the next slice's symbols (read once: kept out of the outer caches)
// and the bytes they decode into are being fetched; the slices are small so
// that each such fetch is too. A text of up to 2 Mi symbols is, with its
// bytes, still in the last-level cache, where the processor's prefetching
// keeps up: it goes in large slices, sparing the cipher's cost per call.
const char* decode_and_open(EVP_CIPHER_CTX* ctx, bool ready, std::string_view text, std::size_t pad,
                            std::span<std::uint8_t> out) {
  const std::size_t ct_len = out.size() - kTagLen;
  // Symbols: whole groups of four, and whole strides of the cipher's six
  // blocks in bytes (3 KiB and 48 KiB).
  constexpr std::size_t kSlice = 4 * 1024, kLargeSlice = 64 * 1024;
  constexpr std::size_t kCachedText = 2 * 1024 * 1024;
  constexpr std::size_t kLine = 64;
  const std::size_t slice_size = text.size() <= kCachedText ? kLargeSlice : kSlice;
  bool ok = ready;
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < text.size(); at += slice_size) {
    const std::string_view slice = text.substr(at, slice_size);
    const bool last = at + slice.size() == text.size();
    // Padding belongs to the very end only.
    if (!last && slice.back() == '=') return kNotBase64;
    const std::size_t n = slice.size() / 4 * 3 - (last ? pad : 0);
    std::uint8_t* here = out.data() + decoded;
    if (!base64_decode_into(slice, std::span(here, n))) return kNotBase64;
    const std::size_t to_cipher = decoded < ct_len ? std::min(n, ct_len - decoded) : 0;
    decoded += n;
    if (slice_size == kSlice) {
      const std::string_view next = text.substr(at + slice.size(), kSlice);
      for (std::size_t i = 0; i < next.size(); i += kLine) __builtin_prefetch(next.data() + i, 0, 0);
      const std::size_t next_bytes = std::min(kSlice / 4 * 3, out.size() - decoded);
      for (std::size_t i = 0; i < next_bytes; i += kLine) __builtin_prefetch(here + n + i, 1, 3);
    }
    if (ok && to_cipher > 0) ok = transform(ctx, ByteView(here, to_cipher), here, false);
  }
  unsigned char tag[kTagLen];
  std::copy_n(out.data() + ct_len, kTagLen, tag);
  unsigned char tail[kTagLen];
  int n = 0;
  // The tag comparison inside OpenSSL is constant-time.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, tail, &n) == 1 && n == 0;
  return ok ? nullptr : kAuthFailed;
}

// The ciphertext and tag decoded while the envelope was read, deciphered
// where they lie: the buffer becomes the plaintext.
std::expected<std::string, std::string> open_decoded(const Key32& key, const Bytes& nonce, const EnvelopeView& envelope,
                                                     std::string sealed) {
  if (nonce.size() != 12) return std::unexpected("bad nonce length");
  if (sealed.size() < kTagLen) return std::unexpected(kAuthFailed);
  Nonce12 iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin());
  const std::size_t ct_len = sealed.size() - kTagLen;
  auto* bytes = reinterpret_cast<std::uint8_t*>(sealed.data());
  // A failed open leaves the buffer zeroed.
  if (!gcm_open_into(key, iv, as_bytes(envelope_aad(envelope.ts, envelope.seq)), ByteView(bytes, sealed.size()),
                     std::span(bytes, ct_len))) {
    return std::unexpected(kAuthFailed);
  }
  sealed.resize(ct_len);  // the tag cut off
  return sealed;
}

}  // namespace

// A ciphertext decoded while the envelope was read (a long one read from
// text, JsonBase64Ref) is deciphered in its own buffer, as a whole. Any other
// goes from base64 into the cipher a slice at a time, in place: no buffer
// besides the plaintext's, each slice read from memory once, and that buffer
// not zeroed first (the decoder writes every byte before the cipher reads
// it). The faults and their order are those of decoding it whole first.
std::expected<std::string, std::string> open_envelope(const Key32& key, const EnvelopeView& envelope) {
  auto nonce = base64_decode(envelope.n.view());
  if (!nonce) return std::unexpected("nonce not base64");
  if (auto sealed = envelope.c.take_bytes()) return open_decoded(key, *nonce, envelope, std::move(*sealed));
  const std::string_view text = envelope.c.view();
  if (text.size() % 4 != 0) return std::unexpected(kNotBase64);
  const std::size_t pad = text.empty() || text.back() != '=' ? 0 : (text[text.size() - 2] == '=' ? 2 : 1);
  const std::size_t total = text.size() / 4 * 3 - pad;
  if (nonce->size() != 12 || total < kTagLen) {
    if (!base64_decode(text)) return std::unexpected(kNotBase64);
    if (nonce->size() != 12) return std::unexpected("bad nonce length");
    return std::unexpected(kAuthFailed);
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_256_gcm();
  const bool ready = ctx && cipher &&
                     EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce->data(), nullptr) == 1 &&
                     feed_aad(ctx.get(), as_bytes(envelope_aad(envelope.ts, envelope.seq)), false);
  const char* fault = nullptr;
  std::string plaintext;
  // The size handed to the callback may be the grown capacity (GCC 12), not
  // `total`: only `total` bytes are ours.
  plaintext.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    const std::span out(reinterpret_cast<std::uint8_t*>(buffer), total);
    fault = decode_and_open(ctx.get(), ready, text, pad, out);
    if (fault != nullptr) {
      OPENSSL_cleanse(buffer, total);  // never leave unauthenticated plaintext behind
      return std::size_t{0};
    }
    return total - kTagLen;  // the tag cut off
  });
  if (fault != nullptr) return std::unexpected(fault);
  return plaintext;
}

bool remember_envelope_at(std::int64_t now_ms, std::int64_t ts, std::uint64_t seq) {
  return REPLAY_CACHE.update([&](std::vector<ReplayEntry>& cache) {
    // Kept up to and including the window: the command and clipboard routes
    // still accept an envelope exactly 60,000 ms old, so dropping it at that
    // distance would let the same envelope through twice in that millisecond.
    std::erase_if(cache, [&](const ReplayEntry& e) { return distance(now_ms, e.first) > kReplayWindowMs; });
    for (const auto& e : cache) {
      if (e.first == ts && e.second == seq) return false;
    }
    cache.emplace_back(ts, seq);
    return true;
  });
}

bool remember_envelope(std::int64_t ts, std::uint64_t seq) { return remember_envelope_at(unix_millis_now(), ts, seq); }

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace hl
