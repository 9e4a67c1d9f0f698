#include "server/admission.hpp"

#include <utility>

namespace hl::server {

std::optional<ConnectionTable::Id> ConnectionTable::admit(const std::string& address, std::function<void()> drop) {
  std::function<void()> dropped;
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    const bool address_full = per_address_[address] >= limits_.per_address;
    if (address_full || entries_.size() >= limits_.total) {
      auto victim = oldest_headerless(address_full ? &address : nullptr);
      if (victim == entries_.end()) {
        if (per_address_[address] == 0) per_address_.erase(address);
        return std::nullopt;
      }
      dropped = std::move(victim->second.drop);
      forget(victim);
    }
    id = next_++;
    entries_.emplace(id, Entry{address, false, std::move(drop)});
    ++per_address_[address];
  }
  if (dropped) dropped();
  return id;
}

void ConnectionTable::header_received(Id id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.has_header = true;
}

void ConnectionTable::release(Id id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::size_of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

std::map<ConnectionTable::Id, ConnectionTable::Entry>::iterator ConnectionTable::oldest_headerless(
    const std::string* address) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (!it->second.has_header && (address == nullptr || it->second.address == *address)) return it;
  return entries_.end();
}

void ConnectionTable::forget(std::map<Id, Entry>::iterator it) {
  auto count = per_address_.find(it->second.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  entries_.erase(it);
}

std::optional<BodyBudget::Hold> BodyBudget::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > limit_ - held_) return std::nullopt;
  held_ += bytes;
  return Hold(this, bytes);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
}

}  // namespace hl::server
