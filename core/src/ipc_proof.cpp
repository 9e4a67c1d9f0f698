#include "core/ipc_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/encoding.hpp"

namespace hl {

namespace {

constexpr std::string_view kChallengeWord = "challenge ";

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string ipc_challenge_line(ByteView challenge) { return std::string(kChallengeWord) + hex_lower(challenge); }

std::optional<std::string> parse_ipc_challenge_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_space(line);
  if (!trimmed.starts_with(kChallengeWord)) return std::nullopt;
  const std::string_view digits = trimmed.substr(kChallengeWord.size());
  if (digits.size() != 2 * kIpcChallengeBytes || !is_lower_hex(digits)) return std::nullopt;
  return std::string(digits);
}

std::string ipc_token_key(std::string_view token) { return sha256_hex(as_bytes(token)); }

std::string ipc_proof(std::string_view token_key, std::string_view challenge, std::string_view request) {
  const std::string message = std::string(challenge) + " " + std::string(trim_unicode_space(request));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  // Fails only when OpenSSL runs out of memory: no proof, which the helper refuses.
  if (::HMAC(EVP_sha256(), token_key.data(), static_cast<int>(token_key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length) == nullptr)
    return {};
  return hex_lower(ByteView(mac.data(), length));
}

bool ipc_proof_matches(std::string_view proof, std::string_view token_key, std::string_view challenge,
                       std::string_view request) {
  const std::string expected = ipc_proof(token_key, challenge, request);
  return !expected.empty() && proof.size() == expected.size() &&
         CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

}  // namespace hl
