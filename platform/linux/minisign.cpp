/*
 * Reads minisign public keys and checks minisign signature files against them, with OpenSSL doing
 * the Ed25519 and BLAKE2b work. A key from read_minisign_key goes into verify_minisign, which
 * checks the file's layout, the algorithm, the key id, the signature over the message and last the
 * signature over the comment. The comment is returned only once both signatures hold, so a caller
 * may rely on its text. Failures come back as error text, and nothing is kept between calls.
 */
#include "platform/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/encoding.hpp"

namespace hl::platform {
namespace {

// The trusted prefix includes its space, because its length is cut off to get the comment:
// "trusted comment: pinned legacy" leaves "pinned legacy".
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Two algorithm letters, the 8-byte key id, then the key (42 bytes) or the signature (74 bytes).
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line end adds no
  // empty line: "a\nb\n" gives two lines, "a\n\nb" three.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> decode_text(std::string_view base64_text) {
  auto bytes = base64_decode(trim_unicode_space(base64_text));
  if (!bytes) return std::nullopt;
  return to_string(*bytes);
}

bool ed25519_verify(const MinisignKey& key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the whole message in one
  // EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative value, so only 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
  std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1)
    return std::nullopt;
  // Holds the 64 raw digest bytes, not hex, since these bytes are what a prehashed signature
  // covers.
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 || length != 64)
    return std::nullopt;
  return digest;
}

}  // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view base64_text) {
  auto decoded = base64_decode(trim_unicode_space(base64_text));
  if (!decoded) return std::unexpected("The update key is not base64 text.");
  Bytes raw = std::move(*decoded);
  // A copy, so that raw can be replaced below while the lines still point into this text.
  const std::string text = to_string(raw);
  if (text.starts_with(kUntrusted)) {
    // The whole public key file: its second line is the key.
    auto lines = lines_of(text);
    if (lines.size() < 2) return std::unexpected("The update key file has no key line.");
    auto line = base64_decode(trim_unicode_space(lines[1]));
    if (!line) return std::unexpected("The update key file's key line is not base64 text.");
    raw = std::move(*line);
  }
  // The size is tested first, which keeps raw[0] and raw[1] in range.
  if (raw.size() != kKeyBytes || raw[0] != 'E' || raw[1] != 'd')
    return std::unexpected("The update key is not a minisign Ed25519 public key.");
  MinisignKey key;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key.
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<std::string, std::string> verify_minisign(std::string_view message, std::string_view signature_base64,
                                                        const MinisignKey& key) {
  // Base64 is undone twice: here for the whole file, then for its second and fourth lines. The
  // lines are views into this string.
  auto file = decode_text(signature_base64);
  if (!file) return std::unexpected("The installer's signature is not base64 text.");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("The installer's signature is not a minisign signature file.");
  auto sig = base64_decode(trim_unicode_space(lines[1]));
  auto global = base64_decode(trim_unicode_space(lines[3]));
  if (!sig || sig->size() != kSignatureBytes || !global || global->size() != 64)
    return std::unexpected("The installer's signature is not a minisign signature file.");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected("The installer's signature uses an unknown algorithm.");
  // The id is only a label that gives a wrong key its own message; the signature check below is
  // what proves the key.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("The installer was signed with another key than this build's update key.");

  ByteView signature(sig->data() + 10, 64);
  // Declared outside the branch because the view passed to ed25519_verify points into it.
  std::optional<std::string> digest;
  if (prehashed) {
    digest = blake2b512(message);
    if (!digest) return std::unexpected("The installer's digest could not be computed.");
  }
  if (!ed25519_verify(key, as_bytes(prehashed ? std::string_view(*digest) : message), signature))
    return std::unexpected("The installer's signature does not verify with this build's update key.");

  // The trusted comment is signed too, so it cannot be changed on the way.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this signature. For "pinned prehashed" that is 64 + 16 = 80 bytes.
  std::string signed_comment(reinterpret_cast<const char*>(signature.data()), signature.size());
  signed_comment.append(comment);
  if (!ed25519_verify(key, as_bytes(signed_comment), *global))
    return std::unexpected("The installer's signature comment does not verify with this build's update key.");
  return std::string(comment);
}

}  // namespace hl::platform
