// The phone simulator's fixed vectors (tests/vectors/phone_vectors.json, made
// by tools/phone with node:crypto): the desktop must derive the same session
// key from either side's keys, open every envelope to the same plaintext, and
// seal the same plaintext with the same nonce, ts and seq to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace {

using nlohmann::json;

// Each two digits make one byte, so "0aff" gives 0x0a and 0xff. An odd length gives nullopt, while
// empty text gives an empty result that still counts as present.
std::optional<hl::Bytes> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  hl::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Decodes hex that must be exactly N bytes long. A wrong length records a test failure and returns
// zeros, as the fatal ASSERT macros cannot be used in a function that returns a value.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& text) {
  std::array<std::uint8_t, N> out{};
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes && bytes->size() == N) << text;
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

json load_vectors() {
  const char* root = std::getenv("HL_SOURCE_DIR");
  // Without HL_SOURCE_DIR the path is taken from the current directory.
  std::filesystem::path file = std::filesystem::path(root ? root : ".") / "tests" / "vectors" / "phone_vectors.json";
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad text gives a discarded value that is not an object, which SetUp then
  // reports.
  return json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

class PhoneVectors : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can count on an object
  // with at least two pairs. That also stops the loops over pairs from passing on an empty list.
  void SetUp() override {
    vectors_ = load_vectors();
    ASSERT_TRUE(vectors_.is_object()) << "the vectors file is not JSON";
    ASSERT_EQ(vectors_["info"], "harborlume-v1");
    ASSERT_GE(vectors_["pairs"].size(), 2u);
  }
  // GoogleTest builds a new fixture for each test, so the file is loaded anew every time and no
  // test sees another's changes.
  json vectors_;
};

// Checks the file against constants held in the test, so new vectors made with other keys in first
// place fail here. The order of the pairs therefore matters.
TEST_F(PhoneVectors, TheFirstPairIsTheRfc7748Example) {
  const json& pair = vectors_["pairs"][0];
  EXPECT_EQ(pair["desktop_private_hex"], "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(pair["phone_private_hex"], "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(pair["shared_secret_hex"], "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
}

// Goes through the derivation step by step, public keys, shared secret, salt, then session key, so
// the first mismatch shows which step differs.
TEST_F(PhoneVectors, KeysAndSessionKeyMatchFromBothSides) {
  for (const json& pair : vectors_["pairs"]) {
    SCOPED_TRACE(pair["name"].get<std::string>());
    const auto desktop = fixed<32>(pair["desktop_private_hex"]);
    const auto phone = fixed<32>(pair["phone_private_hex"]);
    EXPECT_EQ(hl::hex_lower(hl::x25519_public_key(desktop)), pair["desktop_public_hex"]);
    EXPECT_EQ(hl::hex_lower(hl::x25519_public_key(phone)), pair["phone_public_hex"]);
    EXPECT_EQ(hl::base64_encode(hl::x25519_public_key(desktop)), pair["desktop_public_b64"]);

    const auto shared = hl::x25519_shared(desktop, hl::x25519_public_key(phone));
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(hl::hex_lower(*shared), pair["shared_secret_hex"]);

    // The salt is built from both uuids, PC first, and both derivations below use the same one.
    const std::string salt = hl::pair_id(pair["pc_uuid"].get<std::string>(), pair["phone_uuid"].get<std::string>());
    EXPECT_EQ(salt, pair["salt"]);
    // Each side combines its own private key with the other's public key in base64, and both must
    // arrive at the one stored session key.
    const auto as_desktop = hl::derive_session_key_from(desktop, pair["phone_public_b64"].get<std::string>(), salt);
    const auto as_phone = hl::derive_session_key_from(phone, pair["desktop_public_b64"].get<std::string>(), salt);
    ASSERT_TRUE(as_desktop) << as_desktop.error();
    ASSERT_TRUE(as_phone) << as_phone.error();
    EXPECT_EQ(hl::hex_lower(*as_desktop), pair["session_key_hex"]);
    EXPECT_EQ(hl::hex_lower(*as_phone), pair["session_key_hex"]);
  }
}

// Starts from the stored session key rather than a derived one, so a failure here points at the
// envelope code and not at key derivation.
TEST_F(PhoneVectors, EnvelopesOpenAndSealToTheSameBytes) {
  for (const json& pair : vectors_["pairs"]) {
    const auto key = fixed<32>(pair["session_key_hex"]);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(pair["envelopes"].empty());
    for (const json& e : pair["envelopes"]) {
      SCOPED_TRACE(pair["name"].get<std::string>() + " / " + e["name"].get<std::string>());
      const hl::Envelope envelope{e["n"], e["c"], e["ts"].get<std::int64_t>(), e["seq"].get<std::uint64_t>()};
      const auto plain = hl::open_envelope(key, envelope);
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ(hl::hex_lower(hl::as_bytes(*plain)), e["plaintext_hex"]);

      const auto plaintext = from_hex(e["plaintext_hex"]);
      ASSERT_TRUE(plaintext);
      // Sealing can be compared byte for byte only because the nonce is given: the same key,
      // nonce, ts, seq and plaintext must give back the stored n and c.
      const auto sealed = hl::seal_envelope_with(key, fixed<12>(e["nonce_hex"]), envelope.ts, *plaintext, envelope.seq);
      ASSERT_TRUE(sealed) << sealed.error();
      EXPECT_EQ(sealed->n, envelope.n);
      EXPECT_EQ(sealed->c, envelope.c);
      EXPECT_EQ(sealed->ts, envelope.ts);
      EXPECT_EQ(sealed->seq, envelope.seq);

      // The associated data binds ts and seq: moving either breaks the tag.
      const hl::Envelope later{envelope.n, envelope.c, envelope.ts + 1, envelope.seq};
      const hl::Envelope next{envelope.n, envelope.c, envelope.ts, envelope.seq + 1};
      EXPECT_FALSE(hl::open_envelope(key, later));
      EXPECT_FALSE(hl::open_envelope(key, next));
    }
  }
}

// A sealed request's body is read in place and opened from there: as the phone
// writes it, and with "/" written "\/" as some JSON writers do.
TEST_F(PhoneVectors, EnvelopeBodiesOpenWhereTheyLie) {
  for (const json& pair : vectors_["pairs"]) {
    const auto key = fixed<32>(pair["session_key_hex"]);
    for (const json& e : pair["envelopes"]) {
      SCOPED_TRACE(pair["name"].get<std::string>() + " / " + e["name"].get<std::string>());
      // dump leaves "/" as it is, so this is the unescaped form.
      const std::string body = json{{"n", e["n"]}, {"c", e["c"]}, {"ts", e["ts"]}, {"seq", e["seq"]}}.dump();
      std::string escaped;
      // Turns a/b into a\/b, which JSON reads as the same string. Slashes occur only inside string
      // values here, so replacing them throughout keeps the body valid.
      for (char ch : body) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
      for (const std::string& text : {body, escaped}) {
        // The envelope is a view, so text has to stay alive until it has been opened; the loop
        // variable lasts that long.
        const auto envelope = hl::read_record<hl::EnvelopeView>(text);
        ASSERT_TRUE(envelope) << envelope.error();
        const auto plain = hl::open_envelope(key, *envelope);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(hl::hex_lower(hl::as_bytes(*plain)), e["plaintext_hex"]);
      }
    }
  }
}

// Takes each token apart by hand and opens it as an ordinary envelope, which pins both the text
// layout and the sealed claim.
TEST_F(PhoneVectors, LanTokensCarryAnEnvelopeOfTheClaim) {
  for (const json& pair : vectors_["pairs"]) {
    const auto key = fixed<32>(pair["session_key_hex"]);
    for (const json& t : pair["lan_tokens"]) {
      SCOPED_TRACE(t["name"].get<std::string>());
      const std::string token = t["token"];
      // "hl1." n "." c "." ts "." seq
      std::vector<std::string> parts;
      std::stringstream split(token);
      // Splitting on dots is enough because neither base64 nor a decimal number contains one.
      for (std::string part; std::getline(split, part, '.');) parts.push_back(part);
      // Fatal, because the lines below index up to parts[4].
      ASSERT_EQ(parts.size(), 5u);
      EXPECT_EQ(parts[0], "hl1");
      EXPECT_EQ(parts[3], std::to_string(t["ts"].get<std::int64_t>()));
      EXPECT_EQ(parts[4], std::to_string(t["seq"].get<std::uint64_t>()));
      // n and c come from the token, ts and seq from the vector's own fields, which were compared
      // with the token's text just above.
      const hl::Envelope envelope{parts[1], parts[2], t["ts"].get<std::int64_t>(), t["seq"].get<std::uint64_t>()};
      const auto plain = hl::open_envelope(key, envelope);
      ASSERT_TRUE(plain) << plain.error();
      // Compared as text, not as parsed JSON, so key order and spacing in the claim count too.
      EXPECT_EQ(*plain, t["claim_json"]);
    }
  }
}

}  // namespace
