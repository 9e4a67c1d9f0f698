/*
 * Counts the request body bytes held in memory and refuses what would pass the limits. New
 * reservations and a Hold's growth both end in take_locked, which checks and books under one
 * mutex; the Hold remembers key, share and size, and returns exactly those through give_back when
 * it ends.
 */
#include "server/admission.hpp"

#include <algorithm>
#include <utility>

namespace hl::server {

// With a total of 100 and 30 per key the shares are 30 and 70. With a total of 20 both are 20, the
// same bytes, and the check on the total keeps them from being spent twice.
std::size_t BodyBudget::phone_share() const {
  return limits_.total > limits_.per_key ? limits_.per_key : limits_.total;
}

std::size_t BodyBudget::unproven_share() const {
  return limits_.total > limits_.per_key ? limits_.total - limits_.per_key : limits_.total;
}

std::optional<BodyBudget::Hold> BodyBudget::reserve(const std::string& key, std::size_t bytes, Share share) {
  // Asked before the lock is taken: it may take a lock of its own.
  const std::optional<std::string> kept = kept_key_ ? kept_key_() : std::nullopt;
  std::lock_guard lock(mutex_);
  if (take_locked(key, share, bytes, kept)) return Hold(this, key, share, bytes);
  // The Hold records the unproven share, so that growth and return are booked where the bytes were
  // taken.
  if (share == Share::phone && take_locked(key, Share::unproven, bytes, kept))
    return Hold(this, key, Share::unproven, bytes);
  return std::nullopt;
}

bool BodyBudget::take(const std::string& key, Share share, std::size_t bytes) {
  const std::optional<std::string> kept = kept_key_ ? kept_key_() : std::nullopt;
  std::lock_guard lock(mutex_);
  return take_locked(key, share, bytes, kept);
}

// The caller holds mutex_. Counters change only after every check has passed, so a refusal books
// nothing.
bool BodyBudget::take_locked(const std::string& key, Share share, std::size_t bytes,
                             const std::optional<std::string>& kept) {
  // The two shares are parts of one total (the same total when it is too
  // small to part).
  if (bytes > limits_.total - std::min(limits_.total, phone_held_ + unproven_held_)) return false;
  if (share == Share::phone) {
    if (bytes > phone_share() - phone_held_) return false;
    phone_held_ += bytes;
    return true;
  }
  const auto held_by_key = [this](const std::string& k) {
    const auto it = by_key_.find(k);
    return it == by_key_.end() ? std::size_t{0} : it->second;
  };
  const std::size_t own = held_by_key(key);
  std::size_t room = std::min(unproven_share() - unproven_held_, limits_.per_key - std::min(own, limits_.per_key));
  // The kept address's part is held back whether it uses it or not.
  if (kept && *kept != key && unproven_share() > limits_.per_key) {
    // With shares of 30 and 70, other addresses may hold 70 - 30 = 40 together; if they hold 35,
    // room is at most 5.
    const std::size_t others = unproven_held_ - held_by_key(*kept);
    const std::size_t theirs = unproven_share() - limits_.per_key;
    room = std::min(room, theirs - std::min(others, theirs));
  }
  if (bytes > room) return false;
  unproven_held_ += bytes;
  by_key_[key] += bytes;
  return true;
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return phone_held_ + unproven_held_;
}

std::size_t BodyBudget::held_by(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second;
}

void BodyBudget::give_back(const std::string& key, Share share, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (share == Share::phone) {
    phone_held_ -= bytes;
    return;
  }
  unproven_held_ -= bytes;
  // Dropping a key at zero keeps the map from growing with every address seen.
  if (const auto it = by_key_.find(key); it != by_key_.end() && (it->second -= bytes) == 0) by_key_.erase(it);
}

}  // namespace hl::server
