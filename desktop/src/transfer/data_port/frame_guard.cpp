/*
 * Derives a four-byte mark from the session key by HKDF and puts it at the front of outgoing
 * nonces. Sender and checker derive it separately through mark_of, so they agree without sharing
 * state.
 */
#include "transfer/data_port/frame_guard.hpp"

#include <algorithm>

#include "core/crypto.hpp"

namespace hl::data_port {
namespace {

// Changing this text changes the mark for both classes at once.
constexpr std::string_view kMarkInfo = "harborlume data-port frames sealed by the PC";

std::expected<std::array<std::uint8_t, 4>, std::string> mark_of(const Key32& key) {
  auto okm = hkdf_sha256({}, key, as_bytes(kMarkInfo), 4);
  if (!okm) return std::unexpected(okm.error());
  std::array<std::uint8_t, 4> mark{};
  std::copy_n(okm->begin(), mark.size(), mark.begin());
  return mark;
}

}  // namespace

std::expected<DownloadNonces, std::string> DownloadNonces::for_key(const Key32& key, std::uint64_t start) {
  auto mark = mark_of(key);
  if (!mark) return std::unexpected(mark.error());
  DownloadNonces n;
  n.mark_ = *mark;
  n.counter_ = start;
  return n;
}

Nonce12 DownloadNonces::next() {
  Nonce12 nonce{};
  std::copy(mark_.begin(), mark_.end(), nonce.begin());
  // The first nonce uses `start` itself; past the 64-bit maximum the counter wraps to zero.
  const std::uint64_t c = counter_++;
  // Low byte first: counter 0x0102 gives nonce[4] = 0x02, nonce[5] = 0x01.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  return nonce;
}

std::expected<OwnFrames, std::string> OwnFrames::for_key(const Key32& key) {
  auto mark = mark_of(key);
  if (!mark) return std::unexpected(mark.error());
  OwnFrames own;
  own.mark_ = *mark;
  return own;
}

// Bytes 4 to 11 are ignored, so frames from any range under this key match.
bool OwnFrames::sealed_here(const Nonce12& nonce) const { return std::equal(mark_.begin(), mark_.end(), nonce.begin()); }

}  // namespace hl::data_port
