/*
 * Holds the crypto functions to known vectors and exact error texts, from the primitives (key
 * agreement, HKDF, GCM) up to session keys, sealed envelopes and the replay cache. Inputs are
 * mostly hex strings or computed byte patterns, and tables of rows run through one loop per test.
 * The envelope tests seal with a fixed key, nonce, time and sequence number, so that their results
 * repeat. The counter and replay tests work on state shared by the whole process, so what ran
 * earlier in it matters to them.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace hl {
namespace {

// Takes two digits at a time, so "0b10" gives 11 and 16. An odd digit at the end is dropped, and a
// pair that does not start with a number makes std::stoi throw.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A wrong length is reported as a test failure, yet the copy stops at the shorter of the two
// sizes: neither array is overrun, and the places not filled stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  Bytes b = unhex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

Key32 key_of(std::string_view hex) { return unhex_array<32>(hex); }

// RFC 7748, section 6.1.
const Key32 kAlicePriv = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Key32 kAlicePub = key_of("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key32 kBobPriv = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Key32 kBobPub = key_of("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// The one secret that either private key must give with the other side's public key.
const Key32 kShared = key_of("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// The scalars go in as they are, since X25519 itself clears and sets the bits it needs: the first
// starts with 0xa5, whose low three bits are dropped to give 0xa0. The second u ends in 0x93,
// whose top bit X25519 must ignore.
TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Row {
    const char *scalar, *u, *out;
  } rows[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& row : rows) {
    auto out = x25519_shared(key_of(row.scalar), key_of(row.u));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(hex_lower(*out), row.out);
  }
}

TEST(X25519, Rfc7748Iterations) {
  // Scalar and point both start as 9, which sits in the first byte because X25519 numbers are
  // little-endian.
  Key32 k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519_shared(k, u);
    ASSERT_TRUE(r);
    // The old scalar becomes the next point before it is overwritten. In the other order both
    // would hold the new result and the chain would leave the known values.
    u = k;
    k = *r;
    if (i == 1) {
      EXPECT_EQ(hex_lower(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_lower(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  EXPECT_EQ(x25519_public_key(kAlicePriv), kAlicePub);
  EXPECT_EQ(x25519_public_key(kBobPriv), kBobPub);
  // Comparing the std::expected itself with a key is enough: an error never equals a value, so a
  // failed agreement fails the test here too.
  EXPECT_EQ(x25519_shared(kAlicePriv, kBobPub), kShared);
  EXPECT_EQ(x25519_shared(kBobPriv, kAlicePub), kShared);
}

// The points 0 and 1 are of low order. Every scalar X25519 uses is a multiple of eight, which
// takes them to the all-zero result whatever the private key is. The error is the same whether
// OpenSSL refuses to derive or the all-zero check catches it.
TEST(X25519, LowOrderPeerValuesAreRefused) {
  Key32 zero{}, one{};
  one[0] = 1;
  for (const Key32& peer : {zero, one}) {
    auto r = x25519_shared(kAlicePriv, peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "garbage peer key (all-zero shared secret)");
  }
}

// SHA-256 gives 32 bytes a round, so 42 bytes of output need two rounds and 82 need three, the
// last one cut short in both cases. The third row has an empty salt and info, which must be taken
// as empty values and not refused.
TEST(Hkdf, Rfc5869Sha256Cases) {
  Bytes ikm22(22, 0x0b), c2_ikm, c2_salt, c2_info;
  for (int i = 0; i < 80; ++i) {
    c2_ikm.push_back(static_cast<std::uint8_t>(i));
    c2_salt.push_back(static_cast<std::uint8_t>(0x60 + i));
    // With i up to 79 the last byte is 0xb0 + 79 = 255, so the run ends at 0xff without wrapping.
    c2_info.push_back(static_cast<std::uint8_t>(0xb0 + i));
  }
  struct Row {
    Bytes salt, ikm, info;
    std::size_t length;
    const char* okm;
  } rows[] = {
      {unhex("000102030405060708090a0b0c"), ikm22, unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {c2_salt, c2_ikm, c2_info, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{}, ikm22, {}, 42, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : rows) {
    auto okm = hkdf_sha256(row.salt, row.ikm, row.info, row.length);
    ASSERT_TRUE(okm) << okm.error();
    EXPECT_EQ(hex_lower(*okm), row.okm);
  }
}

// The expected text is the ciphertext with the 16-byte tag straight after it. An empty plaintext
// therefore gives 32 hex digits, the tag alone, and the 60-byte plaintext of the last row, which
// does not fill its fourth block, gives 76 bytes.
TEST(Gcm, McGrewViegaVectors) {
  struct Row {
    const char *key, *iv, *aad, *plain, *cipher_and_tag;
  } rows[] = {
      // Test cases 13 and 14 (256-bit key of zeros).
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      // Test case 16 (with associated data).
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& row : rows) {
    Key32 key = key_of(row.key);
    Nonce12 iv = unhex_array<12>(row.iv);
    Bytes aad = unhex(row.aad), plain = unhex(row.plain);
    auto sealed = gcm_seal(key, iv, aad, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_lower(*sealed), row.cipher_and_tag);
    auto opened = gcm_open(key, iv, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

// The text is 15 bytes, so the sealed form is 31: bytes 0 to 14 are ciphertext and 15 to 30 the
// tag. With the last byte cut, the final 16 bytes are still read as a tag, but one place too
// early, so the comparison fails. Inputs of 15 bytes and of none are refused on their size, before
// the cipher is set up.
TEST(Gcm, OpenRefusesTamperingAndShortInput) {
  Key32 key{};
  Nonce12 iv{};
  Bytes aad = {1, 2, 3, 4, 5, 6, 7, 8};
  auto sealed = *gcm_seal(key, iv, aad, as_bytes("chunk of a file"));
  // Works on a copy, so that the later rows still start from the intact sealed bytes.
  auto flipped = [&](std::size_t i) {
    Bytes b = sealed;
    b[i] ^= 1;
    return b;
  };
  Bytes other_aad = aad;
  other_aad[7] = 9;
  Key32 other_key{};
  other_key[31] = 1;
  struct Row {
    const char* name;
    Key32 key;
    Bytes aad, data;
  } rows[] = {
      {"first byte", key, aad, flipped(0)},
      {"tag byte", key, aad, flipped(sealed.size() - 1)},
      {"other aad", key, other_aad, sealed},
      {"other key", other_key, aad, sealed},
      {"tag only cut", key, aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than tag", key, aad, Bytes(15, 0)},
      {"empty", key, aad, {}},
  };
  for (const auto& row : rows) {
    auto r = gcm_open(row.key, iv, row.aad, row.data);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), "auth failed") << row.name;
  }
}

TEST(Gcm, IntoCallerBuffers) {
  Key32 key{};
  key[0] = 1;
  Nonce12 iv{};
  const Bytes plain = {10, 20, 30, 40, 50};
  Bytes sealed(plain.size() + 16);
  ASSERT_TRUE(gcm_seal_into(key, iv, {}, plain, sealed));
  EXPECT_EQ(sealed, *gcm_seal(key, iv, {}, plain));
  Bytes opened(plain.size());
  ASSERT_TRUE(gcm_open_into(key, iv, {}, sealed, opened));
  EXPECT_EQ(opened, plain);

  // The output span must have the exact size, and a larger one is refused as well: sealing 5 bytes
  // needs 21 and gets 20, opening 21 needs 5 and gets 6. Both are turned away before the cipher
  // runs.
  Bytes wrong_seal(plain.size() + 15), wrong_open(plain.size() + 1);
  EXPECT_EQ(gcm_seal_into(key, iv, {}, plain, wrong_seal).error(), "encrypt failed");
  EXPECT_EQ(gcm_open_into(key, iv, {}, sealed, wrong_open).error(), "auth failed");

  // The buffer still holds the plaintext of the successful opening above, so the zeros checked
  // below can only come from the call that fails.
  sealed[0] ^= 1;
  EXPECT_EQ(gcm_open_into(key, iv, {}, sealed, opened).error(), "auth failed");
  EXPECT_EQ(opened, Bytes(plain.size(), 0));  // nothing unauthenticated is left behind
}

// Input and output start at the same address here, which the envelope code relies on when it
// deciphers a buffer where it lies. The length of 100,003 leaves 3 bytes after the last whole
// block of 16, so the partial block is covered too.
TEST(Gcm, InPlaceGivesTheSameBytes) {
  Key32 key{};
  key[5] = 9;
  Nonce12 iv{};
  iv[0] = 3;
  const std::uint8_t aad[8] = {0, 0, 32, 0, 0, 0, 0, 0};
  Bytes plain(100'003);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  Bytes buffer = plain;
  // Room for the tag is made before any span is taken, because a resize may move the bytes and
  // leave earlier spans dangling.
  buffer.resize(plain.size() + 16);
  ASSERT_TRUE(gcm_seal_into(key, iv, aad, ByteView(buffer).first(plain.size()), buffer));
  EXPECT_EQ(buffer, *gcm_seal(key, iv, aad, plain));
  ASSERT_TRUE(gcm_open_into(key, iv, aad, buffer, std::span(buffer).first(plain.size())));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
}

// The smaller id goes first, compared as unsigned bytes: "B" (0x42) comes before "a" (0x61), and a
// prefix before the longer text. The byte 0xc3 is 195 and sorts after "z" (122); compared as a
// signed char it would come first. Each row is tried both ways round, since the two devices must
// build the same id.
TEST(PairId, OrdersByBytes) {
  struct Row {
    const char *a, *b, *id;
  } rows[] = {
      {"b", "a", "a:b"}, {"a", "b", "a:b"}, {"ab", "a", "a:ab"}, {"B", "a", "B:a"},
      {"x", "x", "x:x"}, {"", "a", ":a"},   {"\xc3\xa9", "z", "z:\xc3\xa9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pair_id(row.a, row.b), row.id);
    EXPECT_EQ(pair_id(row.b, row.a), row.id);
  }
}

// White space is trimmed at the ends only, the no-break space included, while a space inside is a
// base64 fault. 32 bytes take 44 symbols, so 43 is no whole number of groups. An empty text is
// valid base64 for no bytes and fails on its length. The 32 zero bytes pass both of those checks
// and are refused only by the key agreement.
TEST(SessionKey, DerivationAndErrors) {
  const std::string bob = base64_encode(kBobPub);
  const std::string salt = pair_id("pc-uuid", "phone-uuid");
  const char* expected = "d5b8eee1d924c8f2d1e56a50159149548167e219fff1e9666de0a771c74c501c";
  Bytes long_key(33, 7);
  struct Row {
    std::string text;
    const char* result;  // hex of the key, or the error
  } rows[] = {
      {bob, expected},
      {"  " + bob + "\n", expected},
      {"\xc2\xa0" + bob + "\r\n", expected},
      {bob.substr(0, 43), "peer public key not base64"},
      {bob.substr(0, 20) + " " + bob.substr(20), "peer public key not base64"},
      {"", "peer public key wrong length"},
      {base64_encode(long_key), "peer public key wrong length"},
      {base64_encode(Bytes(31, 7)), "peer public key wrong length"},
      {base64_encode(Bytes(32, 0)), "garbage peer key (all-zero shared secret)"},
  };
  for (const auto& row : rows) {
    auto r = derive_session_key_from(kAlicePriv, row.text, salt);
    EXPECT_EQ(r ? hex_lower(*r) : r.error(), row.result) << row.text;
  }
  // Both ends agree, whichever order the ids are given in.
  auto phone_side = derive_session_key_from(kBobPriv, base64_encode(kAlicePub), pair_id("phone-uuid", "pc-uuid"));
  ASSERT_TRUE(phone_side);
  EXPECT_EQ(hex_lower(*phone_side), expected);
}

const Key32 kEnvKey = [] {
  Key32 k{};
  for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return k;
}();
// The bytes 100 to 111 are the ASCII letters "d" to "o", which is why the sealed envelopes below
// carry "ZGVmZ2hpamtsbW5v" as their nonce.
const Nonce12 kEnvNonce = [] {
  Nonce12 n{};
  for (int i = 0; i < 12; ++i) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(100 + i);
  return n;
}();

// The time is signed and the sequence number unsigned. The largest 64-bit number must print in
// full: passed through a signed type it would come out as -1, and the two ends would authenticate
// different text.
TEST(Envelope, AssociatedData) {
  EXPECT_EQ(envelope_aad(250, 7), "250.7");
  EXPECT_EQ(envelope_aad(-5, 18446744073709551615ull), "-5.18446744073709551615");
  EXPECT_EQ(envelope_aad(0, 0), "0.0");
}

// The JSON text is 14 bytes, 30 with the tag, and so 40 symbols without padding. The empty
// plaintext leaves 16 bytes, which end in "==".
TEST(Envelope, FixedVectors) {
  struct Row {
    std::int64_t ts;
    std::uint64_t seq;
    const char *plain, *c;
  } rows[] = {
      {1765800000123, 7, R"({"cmd":"lock"})", "Mzm9Cx3LbLxSDTyD+BjeEhO3Zkim0tlJgl0WHhrD"},
      {-5, 18446744073709551615ull, "", "qIVc5pqjI3lWBkOXt2g4JA=="},  // the tag alone: 24 characters
  };
  for (const auto& row : rows) {
    auto env = seal_envelope_with(kEnvKey, kEnvNonce, row.ts, as_bytes(row.plain), row.seq);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->n, "ZGVmZ2hpamtsbW5v");
    EXPECT_EQ(env->c, row.c);
    EXPECT_EQ(env->ts, row.ts);
    EXPECT_EQ(env->seq, row.seq);
    auto opened = open_envelope(kEnvKey, *env);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, row.plain);
  }
}

// When several things are wrong, the first of these is reported: nonce not base64, ciphertext not
// base64, nonce length, authentication. The rows with two faults pin that order. Time and sequence
// number are not encrypted, but they are the associated data, so a change to either breaks the
// tag.
TEST(Envelope, OpenErrorsInOrder) {
  const Envelope good = *seal_envelope_with(kEnvKey, kEnvNonce, 1765800000123, as_bytes("hello"), 3);
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  // With the tag this is 300,016 bytes or 400,024 symbols, read in slices of 65,536. Symbol
  // 200,000 falls in the fourth slice, and the padding put at 65,534 takes the last two places of
  // the first.
  const Envelope long_one = *seal_envelope_with(kEnvKey, kEnvNonce, 1765800000123, Bytes(300'000, 7), 4);
  auto with_long = [&](auto change) {
    Envelope e = long_one;
    change(e);
    return e;
  };
  const std::string nonce8 = base64_encode(Bytes(8, 1));
  Key32 other_key = kEnvKey;
  other_key[0] ^= 0x80;
  struct Row {
    const char* name;
    Envelope env;
    Key32 key;
    const char* error;
  } rows[] = {
      {"ts changed", with([](Envelope& e) { e.ts += 1; }), kEnvKey, "auth failed - not from the paired device"},
      {"seq changed", with([](Envelope& e) { e.seq += 1; }), kEnvKey, "auth failed - not from the paired device"},
      {"other nonce", with([](Envelope& e) { e.n = base64_encode(Bytes(12, 0)); }), kEnvKey,
       "auth failed - not from the paired device"},
      {"ciphertext changed", with([](Envelope& e) { e.c[0] = e.c[0] == 'A' ? 'B' : 'A'; }), kEnvKey,
       "auth failed - not from the paired device"},
      {"other key", good, other_key, "auth failed - not from the paired device"},
      {"c shorter than tag", with([](Envelope& e) { e.c = base64_encode(Bytes(12, 0)); }), kEnvKey,
       "auth failed - not from the paired device"},
      {"c empty", with([](Envelope& e) { e.c = ""; }), kEnvKey, "auth failed - not from the paired device"},
      {"nonce of 8 bytes", with([&](Envelope& e) { e.n = nonce8; }), kEnvKey, "bad nonce length"},
      {"nonce of 8 bytes, bad c", with([&](Envelope& e) { e.n = nonce8; e.c = "**"; }), kEnvKey,
       "ciphertext not base64"},
      {"c unpadded", with([](Envelope& e) { e.c.pop_back(); }), kEnvKey, "ciphertext not base64"},
      {"n not base64, c bad too", with([](Envelope& e) { e.n = "ZGVmZ2hpamtsbW5v\n"; e.c = "**"; }), kEnvKey,
       "nonce not base64"},
      // A long ciphertext is read in slices: a fault far in, or padding where
      // one slice ends, is still a base64 fault.
      {"long c, bad symbol far in", with_long([](Envelope& e) { e.c[200'000] = '*'; }), kEnvKey,
       "ciphertext not base64"},
      {"long c, padding inside", with_long([](Envelope& e) { e.c.replace(65'534, 2, "=="); }), kEnvKey,
       "ciphertext not base64"},
      {"long c, tag changed", with_long([](Envelope& e) {
         // The eighth symbol from the end starts the group before the last one. That group lies
         // within the tag and holds no padding or spare bits, so the text stays valid base64 and
         // only the authentication can fail.
         char& tag_symbol = e.c[e.c.size() - 8];
         tag_symbol = tag_symbol == 'A' ? 'B' : 'A';
       }), kEnvKey,
       "auth failed - not from the paired device"},
  };
  for (const auto& row : rows) {
    auto r = open_envelope(row.key, row.env);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.error) << row.name;
  }
  EXPECT_EQ(open_envelope(kEnvKey, long_one), std::string(300'000, 7));
}

// The ciphertext is decoded and deciphered a slice at a time: 48 KiB of bytes
// for a text of up to 2 Mi symbols (1.5 MiB of bytes), 3 KiB beyond. Around a
// slice's end the ciphertext may end just before, on or after it, the tag may
// straddle it, and the last group may carry padding; and the text may be just
// short of the small slices or just past.
TEST(Envelope, OpensAcrossSliceEnds) {
  std::vector<std::size_t> totals;  // ciphertext and tag
  // 98,304 bytes is the end of the second large slice. 513 small slices make 1,575,936 bytes, the
  // first multiple of 3,072 beyond the 1,572,864 at which the small slices take over.
  for (std::size_t end : {std::size_t{2} * 49'152, std::size_t{513} * 3'072}) {
    // One byte before the end gives a last group with "=", one byte after it a new slice holding
    // only "XX==". With 8 more bytes the tag lies half on each side, and with 17 the new slice
    // holds the last ciphertext byte and the whole tag.
    for (std::size_t total : {end - 1, end, end + 1, end + 2, end + 8, end + 17}) totals.push_back(total);
  }
  totals.push_back(std::size_t{1'572'864});      // 2 Mi symbols: the large slices still
  totals.push_back(std::size_t{1'572'864} + 1);  // four symbols more: the small ones
  Bytes plain(std::ranges::max(totals));
  // Both slice sizes are multiples of 256, so i * 31 alone would give every slice the same bytes.
  // The i / 251 term makes neighbouring slices differ, so that one put in the wrong place shows.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  for (std::size_t total : totals) {
    const ByteView sent(plain.data(), total - 16);
    Envelope env = *seal_envelope_with(kEnvKey, kEnvNonce, 1765800000123, sent, 5);
    auto opened = open_envelope(kEnvKey, env);
    ASSERT_TRUE(opened) << total << ": " << opened.error();
    EXPECT_TRUE(std::ranges::equal(as_bytes(*opened), sent)) << total;
    // Only the tag is changed, so every slice decodes and is deciphered before the fault appears,
    // and still no plaintext may be returned.
    char& tag_symbol = env.c[env.c.size() - 8];
    tag_symbol = tag_symbol == 'A' ? 'B' : 'A';
    auto refused = open_envelope(kEnvKey, env);
    ASSERT_FALSE(refused) << total;
    EXPECT_EQ(refused.error(), "auth failed - not from the paired device") << total;
  }
}

// A sealed body's envelope read in place opens as the record read from the
// same text does, however its long ciphertext string is wrong (its bytes are
// decoded while it is read, from the first symbol, 4,096 of them tried
// first), and a second opening answers as the first (the bytes went to that
// one; the second decodes the text).
TEST(Envelope, ReadInPlaceOpensAsTheRecord) {
  Bytes plain(5'002);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  // 5,016, 5,017 and 5,018 bytes with the tag: 6,688 symbols, and two more
  // groups ending in "==" and "=".
  auto sealed = [&](std::size_t n) {
    return *seal_envelope_with(kEnvKey, kEnvNonce, 1765800000123, ByteView(plain.data(), n), 6);
  };
  // All three are sealed with the same nonce, so good.n fits each of them in the JSON text built
  // below.
  const Envelope good = sealed(5'000), pad2 = sealed(5'001), pad1 = sealed(5'002);
  ASSERT_TRUE(pad2.c.ends_with("==") && pad1.c.ends_with("=") && !pad1.c.ends_with("=="));
  auto body = [&](std::string_view c) {
    return R"({"n":")" + good.n + R"(","c":")" + std::string(c) + R"(","ts":1765800000123,"seq":6})";
  };
  // Replaces one symbol, so a longer piece lengthens the string: "==" turns 6,688 symbols into
  // 6,689.
  auto put = [&](std::size_t at, std::string_view what) {
    std::string c = good.c;
    c.replace(at, 1, what);
    return body(c);
  };
  // A JSON escape reads back as the symbol it stands for, so the envelope must still open although
  // its text no longer matches the base64 byte for byte. The escape is six characters, which fit
  // the buffer with their terminator.
  auto escaped = [&](std::size_t at) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(good.c[at]));
    return put(at, hex);
  };
  // The string has no padding, so each symbol carries data and a change at any place, the last
  // included, reaches the ciphertext or the tag.
  auto flipped = [&](std::size_t at) { return put(at, good.c[at] == 'A' ? "B" : "A"); };
  const std::string opens = "opens", not_base64 = "ciphertext not base64",
                    auth = "auth failed - not from the paired device";
  struct Row {
    std::string name, text, want;  // want: "opens", the opening's fault, or "read: " and the reader's
  };
  // "B" stands for 1, so as the last symbol before the padding it sets a bit that must be zero.
  // The text cut by a whole group is still valid base64, but its last 16 bytes are no longer the
  // tag, hence the authentication fault.
  std::vector<Row> rows = {
      {"good", body(good.c), opens},
      {"padded ==", body(pad2.c), opens},
      {"padded =", body(pad1.c), opens},
      {"padded ==, spare bits set", body(pad2.c.substr(0, pad2.c.size() - 3) + "B=="), not_base64},
      {"padded =, spare bits set", body(pad1.c.substr(0, pad1.c.size() - 2) + "B="), not_base64},
      {"a symbol short", body(good.c.substr(0, good.c.size() - 1)), not_base64},
      {"a group short", body(good.c.substr(0, good.c.size() - 4)), auth},
      {"padding in the middle", put(5'000, "=="), not_base64},
      {"ends early, the text cut", body(good.c).substr(0, 5'000), "read: EOF while parsing a string"},
  };
  // 4,095 and 4,096 lie on either side of the end of the first 4,096 symbols, and the last
  // position is the symbol just before the closing quote.
  for (const std::size_t at : {std::size_t{0}, std::size_t{255}, std::size_t{4'095}, std::size_t{4'096},
                               std::size_t{4'100}, std::size_t{6'000}, good.c.size() - 1}) {
    const std::string where = " at " + std::to_string(at);
    rows.push_back({"escaped symbol" + where, escaped(at), opens});
    rows.push_back({"symbol changed" + where, flipped(at), auth});
    rows.push_back({"control character" + where, put(at, "\x01"),
                    "read: control character (\\u0000-\\u001F) found while parsing a string"});
    // Nothing follows "read: " here, so any message of the reader passes; the two ways of reading
    // must still give the same one.
    rows.push_back({"quote" + where, put(at, "\""), "read: "});
    rows.push_back({"backslash" + where, put(at, "\\"), "read: "});
    rows.push_back({"other ASCII" + where, put(at, "!"), not_base64});
    rows.push_back({"UTF-8" + where, put(at, "\xc3\xa9"), not_base64});
    rows.push_back({"not UTF-8" + where, put(at, "\xff"), "read: invalid unicode code point"});
    // The last position is left out, because a single "=" there is where padding belongs and is
    // not misplaced.
    if (at + 1 < good.c.size()) rows.push_back({"padding" + where, put(at, "="), not_base64});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto owned = read_record<Envelope>(row.text);
    const auto view = read_record<EnvelopeView>(row.text);
    // Both ways of reading must accept or refuse the same texts, and this has to hold before
    // either result is dereferenced.
    ASSERT_EQ(view.has_value(), owned.has_value());
    if (row.want.starts_with("read: ")) {
      ASSERT_FALSE(owned);
      EXPECT_TRUE(owned.error().starts_with(row.want.substr(6))) << owned.error();
      EXPECT_EQ(view.error(), owned.error());
      continue;
    }
    ASSERT_TRUE(owned) << owned.error();
    const auto from_owned = open_envelope(kEnvKey, *owned);
    const auto first = open_envelope(kEnvKey, *view);
    const auto second = open_envelope(kEnvKey, *view);
    // These compare plaintext with plaintext or fault with fault, so they cover the refused rows
    // as well.
    EXPECT_EQ(first, from_owned);
    EXPECT_EQ(second, from_owned);
    if (row.want == opens) {
      ASSERT_TRUE(first) << first.error();
      // The text decodes to the plaintext and the 16-byte tag: 5,016 bytes for a plaintext of
      // 5,000.
      EXPECT_EQ(*base64_decoded_size(owned->c), first->size() + 16);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), row.want);
    }
  }
}

// Holds only if nothing has drawn a number earlier in the process. The envelope tests above pass
// their own sequence numbers to seal_envelope_with and leave the counter alone.
TEST(EnvelopeSeq, StartsAtOneAndCountsUp) {
  EXPECT_EQ(next_envelope_seq(), 1u);
  EXPECT_EQ(next_envelope_seq(), 2u);
}

// The steps run in order on one cache, and each result depends on what the earlier calls stored or
// dropped. Entries are trimmed by their distance from the given time in either direction, before
// the pair is looked up, so a dropped pair counts as new and is stored again.
TEST(ReplayCache, WindowAndPairs) {
  const std::int64_t t = 1'000'000'000'000;
  struct Step {
    std::int64_t now, ts;
    std::uint64_t seq;
    bool fresh;
  } steps[] = {
      {t, t, 5, true},
      {t, t, 5, false},             // the same pair again
      {t, t + 1, 5, true},          // same seq, other ts: a new pair
      {t, t, 6, true},              // same ts, other seq
      {t + 59'999, t, 5, false},    // still remembered at 59,999 ms
      {t + 60'000, t, 5, false},    // still remembered at exactly 60,000 ms
      {t + 60'001, t, 5, true},     // dropped beyond 60,000 ms, so new again
      {t + 60'001, t + 1, 5, false},  // (t+1, 5) is 60,000 ms away: kept
      {t + 60'001, t, 6, true},     // (t, 6) was dropped with (t, 5)
      {t - 59'999 + 60'000, t + 60'000, 1, true},
      {t + 1, t + 60'000, 1, false},  // a sealer clock ahead of ours counts the same
      {t - 1, t + 60'000, 1, true},  // 60,001 ms ahead: dropped
  };
  for (const auto& s : steps) {
    EXPECT_EQ(remember_envelope_at(s.now, s.ts, s.seq), s.fresh)
        << "now=" << s.now - t << " ts=" << s.ts - t << " seq=" << s.seq;
  }
  // The clock is read once, so both calls carry the same pair and the second must be refused. The
  // real time is far from t, so the first call also drops what the steps left.
  const std::int64_t now = unix_millis_now();
  EXPECT_TRUE(remember_envelope(now, 1));
  EXPECT_FALSE(remember_envelope(now, 1));
}

// Trimming, searching and appending happen under one lock, so of eight threads with the same pair
// one finds it absent and the other seven find it stored.
TEST(ReplayCache, RacingReceiversAcceptOnce) {
  const std::int64_t ts = 2'000'000'000'000;
  std::atomic<int> accepted{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (remember_envelope_at(ts, ts, 42)) ++accepted;
    });
  }
  // Destroying a jthread joins it, so every thread has finished before the count is read.
  threads.clear();
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace hl
