#include "data_port/frame_guard.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/crypto.hpp"
#include "logging/console.hpp"
#include "platform/folders.hpp"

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
// current session key, with the file that keeps them across restarts.
class SeenFrameNonces {
 public:
  std::expected<FrameNonce, std::string> remember(const Key32& key, const Nonce12& nonce) {
    std::lock_guard lock(mutex_);
    if (key_ != key) take_up(key);
    if (unusable_) return std::unexpected(*unusable_);
    if (seen_.contains(nonce)) return FrameNonce::copy;
    const std::uint32_t slot = next_;
    if (slots_[slot] != Nonce12{}) seen_.erase(slots_[slot]);
    slots_[slot] = nonce;
    seen_.insert(nonce);
    next_ = static_cast<std::uint32_t>((slot + 1) % kRememberedFrameNonces);
    // Written before the frame's bytes count, so that no stop of the
    // program can forget a nonce whose frame was taken. The lock is held
    // for these two small writes so that the file follows the memory in order.
    if (file_) {
      if (auto w = file_->write(slot, nonce, next_); !w) {
        unusable_ = "the memory of frames received (" + path_->string() + ") could not be written: " + w.error();
        return std::unexpected(*unusable_);
      }
    }
    if (next_ == 0 && !wrapped_) {
      wrapped_ = true;
      say_warn("Upload frames under this session key passed " + std::to_string(kRememberedFrameNonces) +
               ": the oldest are forgotten from now on, and a copy of one of them would no longer be recognised");
    }
    return FrameNonce::fresh;
  }

  void sync() {
    std::lock_guard lock(mutex_);
    if (file_) (void)file_->sync();
  }

  void set_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    reset();
  }
  std::optional<std::filesystem::path> path() {
    std::lock_guard lock(mutex_);
    return path_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reset();
  }

 private:
  void reset() {
    key_.reset();
    unusable_.reset();
    seen_.clear();
    slots_.assign(kRememberedFrameNonces, Nonce12{});
    next_ = 0;
    wrapped_ = false;
    file_.reset();
  }

  // The memory of `key`: the file's when it is this key's; a new one (the
  // last key retired) when the key is new to it; unusable when the file
  // cannot be read, or the key was retired, for then the frames it carried
  // are unknown.
  void take_up(const Key32& key) {
    reset();
    key_ = key;
    auto mark = fingerprint_of(key);
    if (!mark) {
      unusable_ = "the session key has no fingerprint: " + mark.error();
      return;
    }
    if (!path_) return;  // memory alone
    const std::string where = path_->string();
    auto read = read_nonce_file(*path_);
    if (!read) {
      unusable_ = "the memory of frames received (" + where + ") could not be read: " + read.error();
      return;
    }
    NonceRecords records;
    records.key = *mark;
    if (*read && (*read)->key == *mark) {
      records = std::move(**read);
      auto file = NonceFile::reopen(*path_);
      if (!file) {
        unusable_ = "the memory of frames received (" + where + ") could not be opened: " + file.error();
        return;
      }
      file_ = std::move(*file);
      slots_ = std::move(records.slots);
      for (const Nonce12& n : slots_)
        if (n != Nonce12{}) seen_.insert(n);
      next_ = records.next;
      return;
    }
    if (*read) {
      records.retired = std::move((*read)->retired);
      if (std::find(records.retired.begin(), records.retired.end(), *mark) != records.retired.end()) {
        unusable_ = "this session key carried frames before another key's, and the memory of them is gone (" +
                    where + ")";
        return;
      }
      records.retired.push_back((*read)->key);
      if (records.retired.size() > kRetiredKeys) records.retired.erase(records.retired.begin());
    }
    records.slots.assign(kRememberedFrameNonces, Nonce12{});
    auto file = NonceFile::create(*path_, records);
    if (!file) {
      unusable_ = "the memory of frames received (" + where + ") could not be made: " + file.error();
      return;
    }
    file_ = std::move(*file);
  }

  std::mutex mutex_;  // guards everything below
  std::optional<std::filesystem::path> path_;
  std::optional<Key32> key_;
  std::optional<std::string> unusable_;  // why no frame under key_ is taken
  std::unordered_set<Nonce12, NonceHash> seen_;
  std::vector<Nonce12> slots_ = std::vector<Nonce12>(kRememberedFrameNonces);  // the ring the file holds
  std::uint32_t next_ = 0;
  bool wrapped_ = false;  // the line about forgetting was written
  std::optional<NonceFile> file_;
};

SeenFrameNonces& seen_frame_nonces() {
  static SeenFrameNonces* seen = [] {
    auto* s = new SeenFrameNonces;  // connections may outlive main
    s->set_path(platform::harborlume_data_dir() / "frame-nonces.bin");
    return s;
  }();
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

std::expected<FrameNonce, std::string> remember_frame_nonce(const Key32& key, const Nonce12& nonce) {
  return seen_frame_nonces().remember(key, nonce);
}

void keep_frame_nonces_at_quit() { seen_frame_nonces().sync(); }

std::optional<std::filesystem::path> frame_nonce_file() { return seen_frame_nonces().path(); }

void set_frame_nonce_file_for_testing(std::optional<std::filesystem::path> path) {
  seen_frame_nonces().set_path(std::move(path));
}

void forget_frame_nonces_for_testing() { seen_frame_nonces().clear(); }

}  // namespace hl::transfer
