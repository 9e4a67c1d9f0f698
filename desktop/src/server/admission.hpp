#pragma once

// The request bodies the LAN server holds in memory at once. Who may hold its
// connections is the core admission table's business (core/admission.hpp).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace hl::server {

// The request bodies held in memory at once, across every connection. A body
// is reserved whole before it is read; one that does not fit is refused
// without being read.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}

  class Hold {
   public:
    Hold() = default;
    Hold(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    void release() {
      if (budget_) budget_->give_back(bytes_);
      budget_ = nullptr;
    }
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // `bytes` held until the Hold ends, or none when they do not fit.
  std::optional<Hold> reserve(std::size_t bytes);
  std::size_t held() const;

 private:
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards held_
  std::size_t held_ = 0;
};

}  // namespace hl::server
