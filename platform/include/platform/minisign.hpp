#pragma once

// The updater's signature check: minisign signatures (Ed25519, the message
// itself or its BLAKE2b-512 digest) under the build's update key.
//
// The key and the signature travel as base64 text of the files minisign
// writes: the public key file ("untrusted comment: ...", then the base64 of
// "Ed" + key id + 32-byte key) and the signature file ("untrusted comment:
// ...", the base64 of "Ed"/"ED" + key id + 64-byte signature, "trusted
// comment: ...", the base64 of the global signature over the signature and the
// trusted comment). The key may also be given as its one base64 line.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hl::platform {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key from its base64 text; the error says what is wrong with it.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view base64_text);

// Checks `message` against the signature (base64 text of the signature file)
// under the key: the key ids must match, the signature and the global
// signature over the trusted comment must both verify. The trusted comment
// (the text after "trusted comment: "), which only the key's holder can have
// written; the error is a whole sentence.
std::expected<std::string, std::string> verify_minisign(std::string_view message, std::string_view signature_base64,
                                                        const MinisignKey& key);

}  // namespace hl::platform
