#include "data_port/frame_guard.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/crypto.hpp"

namespace hl::transfer {
namespace {

constexpr std::string_view kMarkInfo = "harborlume data-port frames sealed by the PC";

std::expected<std::array<std::uint8_t, 4>, std::string> mark_of(const Key32& key) {
  auto okm = hkdf_sha256({}, key, as_bytes(kMarkInfo), 4);
  if (!okm) return std::unexpected(okm.error());
  std::array<std::uint8_t, 4> mark{};
  std::copy_n(okm->begin(), mark.size(), mark.begin());
  return mark;
}

struct NonceHash {
  std::size_t operator()(const Nonce12& n) const {
    // Nonces come from a random generator; their bytes are hash enough.
    std::uint64_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, n.data(), 8);
    std::memcpy(&b, n.data() + 8, 4);
    return static_cast<std::size_t>(a ^ (std::uint64_t{b} * 0x9e3779b97f4a7c15ULL));
  }
};

// SEEN_FRAME_NONCES: the nonces of the phone's frames that opened under the
// current session key, oldest first; memory only.
class SeenFrameNonces {
 public:
  bool remember(const Key32& key, const Nonce12& nonce) {
    std::lock_guard lock(mutex_);
    if (key_ != key) {
      key_ = key;
      seen_.clear();
      order_.clear();
    }
    if (!seen_.insert(nonce).second) return false;
    order_.push_back(nonce);
    if (order_.size() > kRememberedFrameNonces) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    key_.reset();
    seen_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;  // guards everything below; held for one lookup and insertion
  std::optional<Key32> key_;
  std::unordered_set<Nonce12, NonceHash> seen_;
  std::deque<Nonce12> order_;
};

SeenFrameNonces& seen_frame_nonces() {
  static SeenFrameNonces* seen = new SeenFrameNonces;  // connections may outlive main
  return *seen;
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
  const std::uint64_t c = counter_++;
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

bool OwnFrames::sealed_here(const Nonce12& nonce) const { return std::equal(mark_.begin(), mark_.end(), nonce.begin()); }

bool remember_frame_nonce(const Key32& key, const Nonce12& nonce) { return seen_frame_nonces().remember(key, nonce); }

void forget_frame_nonces_for_testing() { seen_frame_nonces().clear(); }

}  // namespace hl::transfer
