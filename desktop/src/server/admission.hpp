#pragma once

// The request bodies the LAN server holds in memory at once. Who may hold its
// connections is the core admission table's business (core/admission.hpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/admission.hpp"

namespace hl::server {

// The request bodies held in memory at once, shared out as the listeners'
// places are: `total` bytes across every connection, of which one peer
// address holds at most `per_key`; the kept key's share (the paired phone's
// address) is kept for it alone, so that the other addresses together hold
// at most `total - per_key` (when that leaves them any). A body is reserved
// whole before it is read; one that does not fit is refused without being
// read. So one host that announces large bodies and sends none of them holds
// its own share, never the phone's.
class BodyBudget {
 public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_key = 0;
  };
  // The key whose share is kept for it, asked at each reservation, as the
  // admission tables ask it.
  using KeptKey = AdmissionTable::KeptKey;

  explicit BodyBudget(Limits limits, KeptKey kept_key = {}) : limits_(limits), kept_key_(std::move(kept_key)) {}

  class Hold {
   public:
    Hold() = default;
    Hold(BodyBudget* budget, std::string key, std::size_t bytes)
        : budget_(budget), key_(std::move(key)), bytes_(bytes) {}
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), key_(std::move(other.key_)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        key_ = std::move(other.key_);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    void release() {
      if (budget_) budget_->give_back(key_, bytes_);
      budget_ = nullptr;
    }
    BodyBudget* budget_ = nullptr;
    std::string key_;
    std::size_t bytes_ = 0;
  };

  // `bytes` held for `key` until the Hold ends, or none when they do not fit.
  std::optional<Hold> reserve(const std::string& key, std::size_t bytes);
  std::size_t held() const;
  std::size_t held_by(const std::string& key) const;

 private:
  void give_back(const std::string& key, std::size_t bytes);

  const Limits limits_;
  const KeptKey kept_key_;
  mutable std::mutex mutex_;  // guards held_ and by_key_
  std::size_t held_ = 0;
  std::map<std::string, std::size_t> by_key_;  // the keys holding any bytes
};

}  // namespace hl::server
