#include "pairing_session/frame_nonces.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "logging/console.hpp"
#include "pairing_session/nonce_file.hpp"
#include "platform/folders.hpp"

namespace hl::pairing_session {
namespace {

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

// One session key's memory: the nonces of the frames taken under it, the
// last kRememberedFrameNonces of them.
struct KeyMemory {
  KeyFingerprint key{};
  std::vector<Nonce12> ring;  // grows to kRememberedFrameNonces, then the oldest is replaced
  std::size_t oldest = 0;     // where the oldest is once the ring is full
  std::unordered_set<Nonce12, NonceHash> seen;
  std::uint64_t used = 0;             // when it was last used, counted in uses
  std::optional<std::uint8_t> place;  // its place in the open file
  bool wrapped = false;               // the line about forgetting was written

  void add(const Nonce12& nonce) {
    seen.insert(nonce);
    if (ring.size() < kRememberedFrameNonces) {
      ring.push_back(nonce);
      return;
    }
    seen.erase(ring[oldest]);
    ring[oldest] = nonce;
    oldest = (oldest + 1) % kRememberedFrameNonces;
  }
  std::vector<Nonce12> oldest_first() const {
    std::vector<Nonce12> out;
    out.reserve(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[(oldest + i) % ring.size()]);
    return out;
  }
};

// How often, in frames, a memory held by this run alone tries its file again.
constexpr std::uint32_t kRetryEvery = 32;

// SEEN_FRAME_NONCES: the nonces of the phone's frames that opened, a memory
// per session key, with the file that keeps them across restarts.
//
// What a memory that is lost costs. Every nonce is in the file before its
// frame counts, so after any stop of the program a frame it took is still a
// copy, for a key whose memory is whole. A memory can be lost: the file
// damaged (it is set aside and a new one starts), out of reach (read or
// written in vain twice in a row: the program goes on with the memory it
// holds, and tries the file again every kRetryEvery frames), or let go for a
// newer key (past kRememberedKeys keys). Frames taken under the key before
// that are then unknown, and one of them, captured on the LAN, could be taken
// once: only for bytes of an upload not yet received (bytes received are
// never written again), only from the phone's proven address (no other is
// served), and only at the offset it was sealed for. Refusing the phone's
// uploads until a user deletes the file would cost more, and would open the
// same window when they did; so the program goes on and says what was lost,
// at start and at the frame.
class SeenFrameNonces {
 public:
  std::expected<FrameNonce, std::string> remember(const Key32& key, const Nonce12& nonce) {
    std::lock_guard lock(mutex_);
    auto memory = memory_of(key);
    if (!memory) return std::unexpected(memory.error());
    KeyMemory& m = **memory;
    if (auto ready = ready_file(); !ready) return std::unexpected(ready.error());
    if (m.seen.contains(nonce)) return FrameNonce::copy;
    // Written before the frame's bytes count, so that no stop of the
    // program can forget a nonce whose frame was taken. The lock is held for
    // the one small write so that the file follows the memory in order.
    if (auto kept = write_nonce(m, nonce); !kept) return std::unexpected(kept.error());
    m.add(nonce);
    compact_when_grown();
    if (m.ring.size() == kRememberedFrameNonces && m.oldest == 0 && !m.wrapped) {
      m.wrapped = true;
      say_warn("Upload frames under this session key passed " + std::to_string(kRememberedFrameNonces) +
               ": the oldest are forgotten from now on, and a copy of one of them would no longer be recognised");
    }
    return FrameNonce::fresh;
  }

  // A run's start: the memory kept in `path` from now on, and read from it
  // now; what was held before is forgotten.
  void start(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    reset();
    if (!path_) return;
    if (auto read = read_file(); !read)
      say_warn(capitalised(read.error()) + "; it is read again at the first upload frame");
  }

  void sync() {
    std::lock_guard lock(mutex_);
    if (log_) (void)log_->sync();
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

 private:
  void reset() {
    keys_.clear();
    last_key_.reset();
    last_memory_ = nullptr;
    uses_ = 0;
    read_ = false;
    reopen_at_.reset();
    log_.reset();
    failures_ = 0;
    alone_ = false;
    until_retry_ = 0;
  }

  static std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }
  std::string memory_named() const { return "the memory of upload frames received (" + path_->string() + ")"; }

  // The memory of `key`, made when the key is new; the memory of the key
  // unused the longest let go when there are kRememberedKeys already.
  std::expected<KeyMemory*, std::string> memory_of(const Key32& key) {
    if (last_key_ != key) {
      auto mark = fingerprint_of(key);
      if (!mark) return std::unexpected("the session key has no fingerprint: " + mark.error());
      auto found = std::find_if(keys_.begin(), keys_.end(), [&](const auto& m) { return m->key == *mark; });
      if (found == keys_.end()) {
        if (keys_.size() == kRememberedKeys) let_go_of_oldest_key();
        keys_.push_back(std::make_unique<KeyMemory>());
        keys_.back()->key = *mark;
        found = keys_.end() - 1;
      }
      last_key_ = key;
      last_memory_ = found->get();
    }
    last_memory_->used = ++uses_;
    return last_memory_;
  }

  void let_go_of_oldest_key() {
    auto oldest =
        std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) { return a->used < b->used; });
    if (oldest->get() == last_memory_) {
      last_key_.reset();
      last_memory_ = nullptr;
    }
    keys_.erase(oldest);
    if (path_)
      say_warn("The memory of upload frames of the session key unused the longest is let go: " +
               std::to_string(kRememberedKeys) + " keys' memories are kept, and another key came. Should that key " +
               "come back, a frame captured under it before could be taken once, only for bytes of an upload not " +
               "yet received, from the phone's proven address");
  }

  // The file read and open before a frame's nonce is looked up, so that the
  // memory holds what the file does. The reason when this frame must wait:
  // the file failed once (the phone's next try tries it again).
  std::expected<void, std::string> ready_file() {
    if (!path_ || log_) return {};
    if (alone_ && until_retry_ > 0) {
      --until_retry_;
      return {};
    }
    if (auto opened = open_log(); !opened) return failed(opened.error());
    return {};
  }

  // The nonce in the file before its frame counts, when the file is open.
  std::expected<void, std::string> write_nonce(KeyMemory& m, const Nonce12& nonce) {
    if (!log_) return {};  // memory alone
    if (!m.place) {
      if (auto placed = give_place(m); !placed)
        return failed(memory_named() + " could not be written (" + placed.error() + ")");
    }
    if (auto w = log_->append_nonce(*m.place, nonce); !w)
      return failed(memory_named() + " could not be written (" + w.error() + ")");
    if (alone_) say_ok("The memory of upload frames received is kept in " + path_->string() + " again");
    failures_ = 0;
    alone_ = false;
    return {};
  }

  // Once the file holds a memory's worth of records more than the memories
  // (nonces forgotten, keys let go), it is written anew. A failure leaves
  // the next frame to write it.
  void compact_when_grown() {
    if (!log_) return;
    std::uint64_t live = 0;
    for (const auto& k : keys_) live += 1 + k->ring.size();
    if (log_->records() <= live + kRememberedFrameNonces) return;
    log_.reset();
    if (auto written = create_log(); !written)
      say_warn(capitalised(memory_named()) + " could not be written anew (" + written.error() +
               "); it is tried again at the next frame");
  }

  // The file read (once a run, until that works), then open for appends.
  std::expected<void, std::string> open_log() {
    if (!read_) {
      if (auto read = read_file(); !read) return std::unexpected(read.error());
    }
    if (reopen_at_) {
      auto log = NonceLog::reopen(*path_, *reopen_at_);
      reopen_at_.reset();
      if (log) {
        log_ = std::move(*log);
        return {};
      }
    }
    if (auto written = create_log(); !written)
      return std::unexpected(memory_named() + " could not be written (" + written.error() + ")");
    return {};
  }

  // The memories in the file joined to those held: the file's are older. A
  // damaged file is set aside, and the memory starts anew.
  std::expected<void, std::string> read_file() {
    auto read = read_nonce_file(*path_);
    if (!read && !read.error().damaged)
      return std::unexpected(memory_named() + " could not be read (" + read.error().why + ")");
    if (!read) {
      const auto aside = set_aside_nonce_file(*path_);
      if (!aside)
        return std::unexpected(memory_named() + " could not be read (" + read.error().why + ") nor set aside");
      say_warn(capitalised(memory_named()) + " could not be read (" + read.error().why + "); it is kept as " +
               aside->string() + ", and a new one starts. A frame captured before now could be taken once, " +
               "only for bytes of an upload not yet received, from the phone's proven address");
      read_ = true;
      return {};
    }
    read_ = true;
    if (!*read) return {};
    const bool held_none = keys_.empty();
    join((*read)->keys);
    if (held_none && (*read)->current) {
      reopen_at_ = (*read)->records;
      for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i]->place = (*read)->keys[i].place;
    }
    return {};
  }

  // `older`, the key used the longest ago first, joined to the memories
  // held: a key's nonces from the file come before those of this run. The
  // memories held stay where they are (a frame in progress holds one).
  void join(const std::vector<KeyNonces>& older) {
    std::vector<std::unique_ptr<KeyMemory>> joined;
    for (const KeyNonces& k : older) {
      auto held = std::find_if(keys_.begin(), keys_.end(), [&](const auto& h) { return h && h->key == k.key; });
      std::unique_ptr<KeyMemory> m;
      std::vector<Nonce12> mine;
      if (held != keys_.end()) {
        m = std::move(*held);
        mine = m->oldest_first();
        m->ring.clear();
        m->seen.clear();
        m->oldest = 0;
      } else {
        m = std::make_unique<KeyMemory>();
        m->key = k.key;
      }
      for (const Nonce12& n : k.nonces)
        if (!m->seen.contains(n)) m->add(n);
      for (const Nonce12& n : mine)
        if (!m->seen.contains(n)) m->add(n);
      joined.push_back(std::move(m));
    }
    for (auto& h : keys_)
      if (h) joined.push_back(std::move(h));
    std::stable_sort(joined.begin(), joined.end(), [](const auto& a, const auto& b) { return a->used < b->used; });
    while (joined.size() > kRememberedKeys) {
      if (joined.front().get() == last_memory_) {
        last_key_.reset();
        last_memory_ = nullptr;
      }
      joined.erase(joined.begin());
    }
    keys_ = std::move(joined);
  }

  // The file written whole from the memories held, each at a place of its own.
  std::expected<void, std::string> create_log() {
    std::vector<std::unique_ptr<KeyMemory>*> order;
    for (auto& k : keys_) order.push_back(&k);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return (*a)->used < (*b)->used; });
    std::vector<KeyNonces> keys;
    for (std::size_t i = 0; i < order.size(); ++i)
      keys.push_back(KeyNonces{(*order[i])->key, static_cast<std::uint8_t>(i), (*order[i])->oldest_first()});
    auto log = NonceLog::create(*path_, keys);
    if (!log) return std::unexpected(log.error());
    log_ = std::move(*log);
    for (std::size_t i = 0; i < order.size(); ++i) (*order[i])->place = static_cast<std::uint8_t>(i);
    return {};
  }

  // A place in the open file for the memory of a key new to it.
  std::expected<void, std::string> give_place(KeyMemory& m) {
    std::array<bool, kRememberedKeys> taken{};
    for (const auto& k : keys_)
      if (k->place && k.get() != &m) taken[*k->place] = true;
    const auto free = std::find(taken.begin(), taken.end(), false);
    const auto place = static_cast<std::uint8_t>(free - taken.begin());
    if (auto w = log_->append_key(place, m.key); !w) return w;
    m.place = place;
    return {};
  }

  // The file failed: the first time in a row, the frame waits for the
  // phone's next try; from the second on, the memory held by this run takes
  // frames, and the file is tried again every kRetryEvery frames.
  std::expected<void, std::string> failed(const std::string& why) {
    log_.reset();
    for (auto& k : keys_) k->place.reset();
    if (++failures_ < 2)
      return std::unexpected(why + ": this frame is refused, and the phone's next try tries the file again");
    if (!alone_)
      say_warn(capitalised(why) + " again: frames are taken with the memory this run holds, and the file is tried " +
               "again every " + std::to_string(kRetryEvery) + " frames. Until it is written, a restart forgets the " +
               "frames taken since, and one of them, captured, could be taken once, only for bytes of an upload " +
               "not yet received, from the phone's proven address");
    alone_ = true;
    until_retry_ = kRetryEvery;
    return {};
  }

  std::mutex mutex_;  // guards everything below
  std::optional<std::filesystem::path> path_;
  std::vector<std::unique_ptr<KeyMemory>> keys_;  // at most kRememberedKeys
  std::optional<Key32> last_key_;                 // the key of the last frame, and its memory
  KeyMemory* last_memory_ = nullptr;
  std::uint64_t uses_ = 0;
  bool read_ = false;                     // the file was read this run: the memories hold what it had
  std::optional<std::uint64_t> reopen_at_;  // the file as read holds the memories: its records, to append after
  std::optional<NonceLog> log_;           // open for appends
  int failures_ = 0;                      // of the file, in a row
  bool alone_ = false;                    // frames are taken with the memory this run holds
  std::uint32_t until_retry_ = 0;         // frames until the file is tried again
};

SeenFrameNonces& seen_frame_nonces() {
  static SeenFrameNonces* seen = [] {
    auto* s = new SeenFrameNonces;  // connections may outlive main
    s->set_path(default_frame_nonce_file());
    return s;
  }();
  return *seen;
}

}  // namespace

std::expected<FrameNonce, std::string> remember_frame_nonce(const Key32& key, const Nonce12& nonce) {
  return seen_frame_nonces().remember(key, nonce);
}

std::filesystem::path default_frame_nonce_file() { return platform::harborlume_data_dir() / "frame-nonces.bin"; }

void read_frame_nonces_at_start(std::optional<std::filesystem::path> file) {
  seen_frame_nonces().start(std::move(file));
}

void keep_frame_nonces_at_quit() { seen_frame_nonces().sync(); }

std::optional<std::filesystem::path> frame_nonce_file() { return seen_frame_nonces().path(); }

}  // namespace hl::pairing_session
