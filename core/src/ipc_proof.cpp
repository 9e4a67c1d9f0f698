/*
 * Proves to each end of an IPC exchange that the other holds the same token, and seals a queue key
 * under that token. The token's hexadecimal digest keys one HMAC over challenge and request, and
 * another over challenge, nonce, request and reply. Requests and replies are trimmed before they
 * are signed, so blanks or line ends around them don't break a proof. HKDF turns the same digest
 * into a separate AES-GCM key for the queue key. Nothing is remembered between calls: the caller
 * brings each challenge and nonce and answers for their freshness.
 */
#include "core/ipc_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace hl {

namespace {

// The closing space belongs to the prefix: a bare "challenge" is refused.
constexpr std::string_view kChallengeWord = "challenge ";
constexpr std::string_view kQueueKeyInfo = "harborlume helper queue key";
// The GCM tag's length: a sealed word is 12 nonce bytes, 32 of key and 16 of tag, 60 in all or 80
// base64 characters.
constexpr std::size_t kTagBytes = 16;

// True for empty text too, so the caller checks the length itself.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// HMAC-SHA256 of the message keyed by the key's text, in lower-case hexadecimal.
// Fails only when OpenSSL runs out of memory: no proof, which the other side refuses.
std::string hmac_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), mac.data(), &length) == nullptr)
    return {};
  return hex_lower(ByteView(mac.data(), length));
}

// An empty `expected` means the HMAC failed, and without the first test an empty proof would match
// it. The sizes must agree before CRYPTO_memcmp, which reads that many bytes from both sides, in a
// time that doesn't tell where they differ.
bool same_proof(std::string_view proof, const std::string& expected) {
  return !expected.empty() && proof.size() == expected.size() &&
         CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

// The info text keeps this key apart from the one that signs proofs; changing it makes words
// sealed earlier unopenable.
std::optional<Key32> queue_key_seal_key(std::string_view token_key) {
  auto derived = hkdf_sha256({}, as_bytes(token_key), as_bytes(kQueueKeyInfo), 32);
  if (!derived || derived->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  return key;
}

}  // namespace

std::string ipc_challenge_line(ByteView challenge) { return std::string(kChallengeWord) + hex_lower(challenge); }

std::optional<std::string> parse_ipc_challenge_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_space(line);
  if (!trimmed.starts_with(kChallengeWord)) return std::nullopt;
  const std::string_view digits = trimmed.substr(kChallengeWord.size());
  // Capitals are refused because the digits are signed as text: "AB" and "ab" would give different
  // proofs.
  if (digits.size() != 2 * kIpcChallengeBytes || !is_lower_hex(digits)) return std::nullopt;
  return std::string(digits);
}

std::string ipc_token_key(std::string_view token) { return sha256_hex(as_bytes(token)); }

std::string ipc_proof(std::string_view token_key, std::string_view challenge, std::string_view request) {
  return hmac_hex(token_key, std::string(challenge) + " " + std::string(trim_unicode_space(request)));
}

bool ipc_proof_matches(std::string_view proof, std::string_view token_key, std::string_view challenge,
                       std::string_view request) {
  return same_proof(proof, ipc_proof(token_key, challenge, request));
}

std::string ipc_reply_proof(std::string_view token_key, std::string_view challenge, std::string_view nonce,
                            std::string_view request, std::string_view reply) {
  // A request's proof signs a message that starts with the challenge's hexadecimal digits, so this
  // first word keeps it from passing as a reply's proof.
  std::string message = "reply\n";
  for (std::string_view part : {challenge, nonce, trim_unicode_space(request)}) {
    // The newline marks where a part ends: without it nonce "ab" with request "c" would sign the
    // same bytes as nonce "a" with "bc".
    message += part;
    message += '\n';
  }
  message += trim_unicode_space(reply);
  return hmac_hex(token_key, message);
}

std::string ipc_proven_reply_line(std::string_view token_key, std::string_view challenge, std::string_view nonce,
                                  std::string_view request, std::string_view reply) {
  return ipc_reply_proof(token_key, challenge, nonce, request, reply) + " " + std::string(trim_unicode_space(reply));
}

std::optional<std::string> open_ipc_reply_line(std::string_view line, std::string_view token_key,
                                               std::string_view challenge, std::string_view nonce,
                                               std::string_view request) {
  const std::string_view trimmed = trim_unicode_space(line);
  // The proof is hexadecimal and has no space, so the first space ends it; later ones belong to
  // the reply.
  const auto space = trimmed.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view reply = trim_unicode_space(trimmed.substr(space + 1));
  if (!same_proof(trimmed.substr(0, space), ipc_reply_proof(token_key, challenge, nonce, request, reply)))
    return std::nullopt;
  return std::string(reply);
}

std::optional<std::string> seal_ipc_queue_key(std::string_view token_key, std::string_view pc, const Key32& key,
                                              const Nonce12& nonce) {
  const auto seal_key = queue_key_seal_key(token_key);
  if (!seal_key) return std::nullopt;
  // `pc` is authenticated but not encrypted, so the word opens only under the same `pc`. A nonce
  // must not be used twice with one token key: GCM loses its protection then.
  auto sealed = gcm_seal(*seal_key, nonce, as_bytes(pc), ByteView(key.data(), key.size()));
  if (!sealed) return std::nullopt;
  Bytes word(nonce.begin(), nonce.end());
  word.insert(word.end(), sealed->begin(), sealed->end());
  return base64_encode(word);
}

std::optional<Key32> open_ipc_queue_key(std::string_view token_key, std::string_view pc, std::string_view sealed) {
  auto word = base64_decode(trim_unicode_space(sealed));
  // The exact length is settled here, so the nonce's copy and the pointer arithmetic below stay
  // inside the word.
  if (!word || word->size() != Nonce12{}.size() + Key32{}.size() + kTagBytes) return std::nullopt;
  const auto seal_key = queue_key_seal_key(token_key);
  if (!seal_key) return std::nullopt;
  Nonce12 nonce{};
  std::copy_n(word->begin(), nonce.size(), nonce.begin());
  auto opened = gcm_open(*seal_key, nonce, as_bytes(pc), ByteView(word->data() + nonce.size(), word->size() - nonce.size()));
  if (!opened || opened->size() != Key32{}.size()) return std::nullopt;
  Key32 key{};
  std::copy(opened->begin(), opened->end(), key.begin());
  return key;
}

}  // namespace hl
