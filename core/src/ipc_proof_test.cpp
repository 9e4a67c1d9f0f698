/*
 * Pins the proofs, reply lines, sealed queue key and challenge line to fixed values, so that a
 * change to what is signed or how it is laid out shows up here even if both directions still agree
 * with each other. The accepting cases compare with vectors made by other tools. The refusing
 * cases start from something that would be accepted and spoil it, and expect false or no value.
 * The constants below are shared by the tests, with `kKey` standing for the token wherever a token
 * key is asked for.
 */
#include "core/ipc_proof.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace hl {
namespace {

// Made with `sha256sum` and `openssl dgst -sha256 -mac HMAC -macopt key:<digest>`.
const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
// The digest of `kToken`, which the first expectation below confirms; the other tests rely on the
// pair matching.
const std::string kKey = "834b6e67aab8d76ccef4846478052cf0737a3107973ec19c7b7ec9dd1b1cf304";
const std::string kChallenge = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(IpcProof, FixedVectors) {
  EXPECT_EQ(ipc_token_key(kToken), kKey);
  const struct {
    std::string request;
    std::string proof;
  } cases[] = {
      {"ping", "b3f9e16d53de3cfe6f12e4d185613c7f64af951e9c16ae00a2df0814f0698fe5"},
      {"  ping \r", "b3f9e16d53de3cfe6f12e4d185613c7f64af951e9c16ae00a2df0814f0698fe5"},  // read as the helper trims it
      {"config {\"pc_uuid\":\"pc-1\"}", "cf9d7d886de6d16f279b6439128569f08b0bf4e0e4e32aee70c0176b2a2c6333"},
  };
  // The first two rows share a proof, since "  ping \r" is trimmed to "ping" before it is signed.
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_proof(kKey, kChallenge, c.request), c.proof) << c.request;
    EXPECT_TRUE(ipc_proof_matches(c.proof, kKey, kChallenge, c.request)) << c.request;
  }
}

TEST(IpcProof, AProofFitsOnlyItsKeyChallengeAndRequest) {
  const std::string proof = ipc_proof(kKey, kChallenge, "ping");
  std::string other_challenge = kChallenge;
  // Only the first digit changes, from 0 to 1, so the challenge keeps its form and the refusal
  // comes from the HMAC alone.
  other_challenge[0] = '1';
  EXPECT_FALSE(ipc_proof_matches(proof, kKey, other_challenge, "ping"));
  EXPECT_FALSE(ipc_proof_matches(proof, kKey, kChallenge, "caps"));
  EXPECT_FALSE(ipc_proof_matches(proof, ipc_token_key("another-token"), kChallenge, "ping"));
  // The token has 43 characters and falls at the length check; the digest on the next line has 64,
  // as a proof does, and is refused by the byte comparison.
  EXPECT_FALSE(ipc_proof_matches(kToken, kKey, kChallenge, "ping")) << "the token itself is no proof";
  EXPECT_FALSE(ipc_proof_matches(kKey, kKey, kChallenge, "ping")) << "nor is its digest";
  // An empty proof differs in length from the 64 digits expected.
  EXPECT_FALSE(ipc_proof_matches("", kKey, kChallenge, "ping"));
}

// Made with Python's hmac and the cryptography package (HKDF, AESGCM).
const std::string kNonce = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(IpcReplyProof, FixedVectors) {
  const struct {
    std::string request, reply, proof;
  } cases[] = {
      {"ping", "ok", "efcb1b6c838403be7c61348b6e50f51abbcade5edf70b2aafaa2bdf938e6dc82"},
      {" caps\r", "ok sealed-queue device-cred config-ipc api-power ",
       "7617a2bc6c5e9a63c824a1926bbe746a70ecb631062c7735787dfd76c66e6f63"},
      {"shutdown", "err", "4780de4326c1002049d465fef5e7ac78cb0d26bdbbefbc623abb377f51ff57d9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_reply_proof(kKey, kChallenge, kNonce, c.request, c.reply), c.proof) << c.request;
    const std::string line = ipc_proven_reply_line(kKey, kChallenge, kNonce, c.request, c.reply);
    EXPECT_EQ(line, c.proof + " " + std::string(trim_unicode_space(c.reply))) << c.request;
    // The newline stands for the line's end as it would be read; opening trims it, and gives back
    // the trimmed reply, not the one passed in.
    EXPECT_EQ(open_ipc_reply_line(line + "\n", kKey, kChallenge, kNonce, c.request), std::string(trim_unicode_space(c.reply)))
        << c.request;
  }
}

TEST(IpcReplyProof, AReplyCountsOnlyWithItsProof) {
  const std::string line = ipc_proven_reply_line(kKey, kChallenge, kNonce, "shutdown", "ok");
  // Differs from the nonce in its first digit, and also serves below as a well-formed challenge
  // that isn't the one signed.
  std::string other = kNonce;
  other[0] = '0';
  // The rows built from `line` change one input each, so each shows that this input is bound by
  // the proof. The row with the desktop's own proof holds because a reply's message starts with
  // "reply" and a request's doesn't: a request's proof can't be echoed as an answer.
  const struct {
    const char* name;
    std::string line, key, challenge, nonce, request;
  } refused[] = {
      {"a bare ok", "ok", kKey, kChallenge, kNonce, "shutdown"},
      {"ok after a made-up proof", std::string(64, '0') + " ok", kKey, kChallenge, kNonce, "shutdown"},
      {"another nonce", line, kKey, kChallenge, other, "shutdown"},
      {"another challenge", line, kKey, other, kNonce, "shutdown"},
      {"another request", line, kKey, kChallenge, kNonce, "ping"},
      {"another key", line, ipc_token_key("another-token"), kChallenge, kNonce, "shutdown"},
      {"the reply changed", line.substr(0, 64) + " ok done", kKey, kChallenge, kNonce, "shutdown"},
      {"the desktop's own proof sent back", ipc_proof(kKey, kChallenge, "shutdown") + " ok", kKey, kChallenge, kNonce,
       "shutdown"},
      {"empty", "", kKey, kChallenge, kNonce, "shutdown"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(open_ipc_reply_line(c.line, c.key, c.challenge, c.nonce, c.request), std::nullopt) << c.name;
}

TEST(IpcQueueKeySeal, FixedVectorAndRefusals) {
  Key32 key{};
  // Key bytes run from 0 to 31 and nonce bytes from 100 to 111, so a misplaced or swapped byte
  // changes the result.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  Nonce12 nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(100 + i);
  const std::string sealed = "ZGVmZ2hpamtsbW5vpHcppOhwScUNpDFR6ZXYp5BP1IwZkCwLMaG2P5bSQ6H/H/XTmE90vj4JOmw3d/xb";
  // The nonce is passed in rather than drawn inside, so sealing gives the same word each time and
  // can be compared whole.
  EXPECT_EQ(seal_ipc_queue_key(kKey, "pc-1", key, nonce), sealed);
  EXPECT_EQ(open_ipc_queue_key(kKey, "pc-1", sealed), key);
  EXPECT_EQ(sealed.find(base64_encode(ByteView(key.data(), key.size()))), std::string::npos) << "not the key in clear";
  std::string flipped = sealed;
  // The first 16 characters hold the 12 nonce bytes, so character 20 falls in the encrypted key.
  // The choice between A and B makes sure it really changes while the word stays valid base64,
  // leaving the refusal to the GCM tag.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // The key in clear is 32 bytes and the first 76 characters decode to 57, so both miss the 60
  // bytes asked for and are refused before any decryption.
  const struct {
    const char* name;
    std::string key, pc, word;
  } refused[] = {
      {"another token's key", ipc_token_key("another-token"), "pc-1", sealed},
      {"another PC", kKey, "pc-2", sealed},
      {"a changed byte", kKey, "pc-1", flipped},
      {"the key in clear", kKey, "pc-1", base64_encode(ByteView(key.data(), key.size()))},
      {"not base64", kKey, "pc-1", "not base64!"},
      {"cut short", kKey, "pc-1", sealed.substr(0, 76)},
  };
  for (const auto& c : refused) EXPECT_EQ(open_ipc_queue_key(c.key, c.pc, c.word), std::nullopt) << c.name;
}

TEST(IpcProof, ChallengeLine) {
  const Bytes raw(kIpcChallengeBytes, 0xab);
  const std::string line = ipc_challenge_line(raw);
  std::string digits;
  for (std::size_t i = 0; i < kIpcChallengeBytes; ++i) digits += "ab";
  EXPECT_EQ(line, "challenge " + digits);
  // The line end is trimmed, and the digits come back as text, not as raw bytes, ready to be
  // signed.
  EXPECT_EQ(parse_ipc_challenge_line(line + "\r\n"), digits);
  // Refused in turn: nothing, the word alone, too few digits, the word with a capital, capital
  // digits, two digits too many, and a line of another kind.
  const char* refused[] = {"", "challenge", "challenge 00", "Challenge 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                           "challenge 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff",
                           "challenge 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00",
                           "ok sealed-queue"};
  for (const char* line_text : refused) EXPECT_EQ(parse_ipc_challenge_line(line_text), std::nullopt) << line_text;
}

}  // namespace
}  // namespace hl
