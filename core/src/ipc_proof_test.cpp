#include "core/ipc_proof.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace hl {
namespace {

// Made with `sha256sum` and `openssl dgst -sha256 -mac HMAC -macopt key:<digest>`.
const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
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
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_proof(kKey, kChallenge, c.request), c.proof) << c.request;
    EXPECT_TRUE(ipc_proof_matches(c.proof, kKey, kChallenge, c.request)) << c.request;
  }
}

TEST(IpcProof, AProofFitsOnlyItsKeyChallengeAndRequest) {
  const std::string proof = ipc_proof(kKey, kChallenge, "ping");
  std::string other_challenge = kChallenge;
  other_challenge[0] = '1';
  EXPECT_FALSE(ipc_proof_matches(proof, kKey, other_challenge, "ping"));
  EXPECT_FALSE(ipc_proof_matches(proof, kKey, kChallenge, "caps"));
  EXPECT_FALSE(ipc_proof_matches(proof, ipc_token_key("another-token"), kChallenge, "ping"));
  EXPECT_FALSE(ipc_proof_matches(kToken, kKey, kChallenge, "ping")) << "the token itself is no proof";
  EXPECT_FALSE(ipc_proof_matches(kKey, kKey, kChallenge, "ping")) << "nor is its digest";
  EXPECT_FALSE(ipc_proof_matches("", kKey, kChallenge, "ping"));
}

TEST(IpcProof, ChallengeLine) {
  const Bytes raw(kIpcChallengeBytes, 0xab);
  const std::string line = ipc_challenge_line(raw);
  std::string digits;
  for (std::size_t i = 0; i < kIpcChallengeBytes; ++i) digits += "ab";
  EXPECT_EQ(line, "challenge " + digits);
  EXPECT_EQ(parse_ipc_challenge_line(line + "\r\n"), digits);
  const char* refused[] = {"", "challenge", "challenge 00", "Challenge 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                           "challenge 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff",
                           "challenge 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00",
                           "ok sealed-queue"};
  for (const char* line_text : refused) EXPECT_EQ(parse_ipc_challenge_line(line_text), std::nullopt) << line_text;
}

}  // namespace
}  // namespace hl
