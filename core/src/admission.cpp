#include "core/admission.hpp"

#include <utility>

namespace hl {

AdmissionTable::AdmissionTable(Limits limits, RefusedHook on_refused)
    : limits_(limits), on_refused_(std::move(on_refused)) {}

std::optional<AdmissionTable::Id> AdmissionTable::admit(const std::string& key, std::function<void()> drop) {
  if (!drop) return admit(key, std::function<void(DropReason)>());
  return admit(key, std::function<void(DropReason)>([drop = std::move(drop)](DropReason) { drop(); }));
}

std::optional<AdmissionTable::Id> AdmissionTable::admit(const std::string& key,
                                                        std::function<void(DropReason)> drop) {
  std::function<void(DropReason)> dropped;
  std::optional<Id> id;
  {
    std::lock_guard lock(mutex_);
    auto count = per_key_.find(key);
    const bool key_full = count != per_key_.end() && count->second >= limits_.per_key;
    bool room = !key_full && places_.size() < limits_.total;
    if (!room) {
      // A key at its share makes room among its own places only: it cannot
      // push another key's connection out.
      if (auto it = victim(key_full ? &key : nullptr); it != places_.end()) {
        dropped = take(it);
        room = true;
      }
    }
    if (room && limits_.per_key > 0 && limits_.total > 0) {
      id = next_++;
      places_.emplace(*id, Place{key, Proof::nothing, std::nullopt, std::move(drop)});
      ++per_key_[key];
    }
  }
  if (dropped) dropped(DropReason::room);
  if (!id && on_refused_) on_refused_(key);
  return id;
}

void AdmissionTable::prove(Id id, Proof proof) {
  std::vector<Dropped> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end() || proof <= it->second.proof) return;
    it->second.proof = proof;
    if (proof == Proof::authenticated && it->second.tag) take_same_tag(id, it->second, dropped);
  }
  run(dropped);
}

void AdmissionTable::tag(Id id, const std::string& tag) {
  std::vector<Dropped> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    it->second.tag = tag;
    take_same_tag(id, it->second, dropped);
  }
  run(dropped);
}

void AdmissionTable::release(Id id) {
  std::function<void(DropReason)> unused;
  {
    std::lock_guard lock(mutex_);
    if (auto it = places_.find(id); it != places_.end()) unused = take(it);
  }
  // The callback (and what it holds) is destroyed outside the lock.
}

std::size_t AdmissionTable::size() const {
  std::lock_guard lock(mutex_);
  return places_.size();
}

std::size_t AdmissionTable::size_of(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = per_key_.find(key);
  return it == per_key_.end() ? 0 : it->second;
}

std::optional<Proof> AdmissionTable::proof_of(Id id) const {
  std::lock_guard lock(mutex_);
  auto it = places_.find(id);
  if (it == places_.end()) return std::nullopt;
  return it->second.proof;
}

AdmissionTable::Places::iterator AdmissionTable::victim(const std::string* key) {
  auto best = places_.end();
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    if (it->second.proof == Proof::authenticated) continue;
    if (key != nullptr && it->second.key != *key) continue;
    // Oldest first among equals: only a strictly less-proven place replaces the pick.
    if (best == places_.end() || it->second.proof < best->second.proof) best = it;
    if (best->second.proof == Proof::nothing) break;  // nothing is less proven than that
  }
  return best;
}

std::function<void(AdmissionTable::DropReason)> AdmissionTable::take(Places::iterator it) {
  std::function<void(DropReason)> drop = std::move(it->second.drop);
  auto count = per_key_.find(it->second.key);
  if (count != per_key_.end() && --count->second == 0) per_key_.erase(count);
  places_.erase(it);
  return drop;
}

void AdmissionTable::take_same_tag(Id id, const Place& newer, std::vector<Dropped>& dropped) {
  for (auto it = places_.begin(); it != places_.end() && it->first < id;) {
    const bool same = it->second.tag == newer.tag;
    const bool keeps = it->second.proof == Proof::authenticated && newer.proof != Proof::authenticated;
    if (same && !keeps)
      dropped.emplace_back(take(it++), DropReason::newer);
    else
      ++it;
  }
}

void AdmissionTable::run(std::vector<Dropped>& dropped) {
  for (auto& [drop, reason] : dropped)
    if (drop) drop(reason);
}

}  // namespace hl
