/*
 * Computes a SHA-256 digest piece by piece in one OpenSSL context: construction starts it, each
 * update feeds it, and final_hex ends it, after which it takes no more data.
 */
#include "core/sha256_stream.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/encoding.hpp"

namespace hl {

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView data) { EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()); }

std::string Sha256Stream::final_hex() {
  // A SHA-256 digest is 32 bytes, so the text has 64 digits.
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  return hex_lower(out);
}

}  // namespace hl
