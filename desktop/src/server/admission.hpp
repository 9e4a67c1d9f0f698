#pragma once

// The request bodies the LAN server holds in memory at once. Who may hold its
// connections is the core admission table's business (core/admission.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace hl::server {

// The request bodies held in memory at once: `total` bytes across every
// connection, in two shares, decided as the listeners' places are, by proof:
//   - the phone's share, `per_key` bytes, taken only by a request that has
//     proven itself before its body is read (its header's LAN token passed,
//     or its connection carried an authenticated request already): a host at
//     the phone's own address (one NAT, a guest network) can't spend it;
//   - the rest, `total - per_key` (all of `total` when that leaves none), for
//     requests that have proven nothing yet, the phone's own sealed commands
//     and clipboard pushes among them, of which one peer address holds at
//     most `per_key`. The address the paired phone last proved keeps its
//     `per_key` of it for itself (when the rest holds more than that): other
//     addresses together hold at most the rest less `per_key`, so that their
//     bodies never leave the phone's sealed requests without room;
//   - a proven request that finds the phone's share full is held like one
//     of its address's requests that proved nothing, from the rest.
// A request's bytes are held as its body's buffer grows with the bytes that
// arrive, never to the length its header announces, so a host that
// announces large bodies and sends none of them holds a read's room each.
class BodyBudget {
 public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_key = 0;
  };
  enum class Share { phone, unproven };
  // The address whose part of the rest is kept for it, asked at each
  // reservation (outside the budget's lock); none while there is none.
  using KeptKey = std::function<std::optional<std::string>()>;

  explicit BodyBudget(Limits limits, KeptKey kept_key = {}) : limits_(limits), kept_key_(std::move(kept_key)) {}

  class Hold {
   public:
    Hold() = default;
    Hold(BodyBudget* budget, std::string key, Share share, std::size_t bytes)
        : budget_(budget), key_(std::move(key)), share_(share), bytes_(bytes) {}
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), key_(std::move(other.key_)), share_(other.share_),
          bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        key_ = std::move(other.key_);
        share_ = other.share_;
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Hold() { release(); }
    // `more` bytes held besides; false (and nothing more held) when they do not fit.
    bool grow(std::size_t more) {
      if (!budget_ || !budget_->take(key_, share_, more)) return false;
      bytes_ += more;
      return true;
    }
    std::size_t bytes() const { return bytes_; }

   private:
    void release() {
      if (budget_) budget_->give_back(key_, share_, bytes_);
      budget_ = nullptr;
    }
    BodyBudget* budget_ = nullptr;
    std::string key_;
    Share share_ = Share::unproven;
    std::size_t bytes_ = 0;
  };

  // `bytes` held for `key` from `share` until the Hold ends, or none when
  // they do not fit.
  std::optional<Hold> reserve(const std::string& key, std::size_t bytes, Share share);
  std::size_t held() const;
  std::size_t held_by(const std::string& key) const;  // of the unproven share

 private:
  bool take(const std::string& key, Share share, std::size_t bytes);
  bool take_locked(const std::string& key, Share share, std::size_t bytes, const std::optional<std::string>& kept);
  void give_back(const std::string& key, Share share, std::size_t bytes);
  std::size_t phone_share() const;
  std::size_t unproven_share() const;

  const Limits limits_;
  const KeptKey kept_key_;
  mutable std::mutex mutex_;  // guards everything below
  std::size_t phone_held_ = 0;
  std::size_t unproven_held_ = 0;
  std::map<std::string, std::size_t> by_key_;  // of the unproven share, the keys holding any bytes
};

}  // namespace hl::server
