#include "server/admission.hpp"

#include <algorithm>
#include <utility>

namespace hl::server {

std::optional<BodyBudget::Hold> BodyBudget::reserve(const std::string& key, std::size_t bytes) {
  const std::optional<std::string> kept = kept_key_ ? kept_key_() : std::nullopt;  // outside the lock
  std::lock_guard lock(mutex_);
  const auto held_by_key = [&](const std::string& k) {
    const auto it = by_key_.find(k);
    return it == by_key_.end() ? std::size_t{0} : it->second;
  };
  const std::size_t own = held_by_key(key);
  if (bytes > limits_.total - held_ || bytes > limits_.per_key - std::min(own, limits_.per_key)) return std::nullopt;
  if (kept && *kept != key && limits_.total > limits_.per_key) {
    const std::size_t others = held_ - held_by_key(*kept);
    if (bytes > limits_.total - limits_.per_key - std::min(others, limits_.total - limits_.per_key)) return std::nullopt;
  }
  held_ += bytes;
  by_key_[key] += bytes;
  return Hold(this, key, bytes);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::held_by(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second;
}

void BodyBudget::give_back(const std::string& key, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  if (const auto it = by_key_.find(key); it != by_key_.end() && (it->second -= bytes) == 0) by_key_.erase(it);
}

}  // namespace hl::server
