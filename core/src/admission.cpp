#include "core/admission.hpp"

#include <utility>

namespace hl {

AdmissionTable::AdmissionTable(Limits limits, RefusedHook on_refused, KeptKey kept_key)
    : limits_(limits), on_refused_(std::move(on_refused)), kept_key_(std::move(kept_key)) {}

std::optional<AdmissionTable::Id> AdmissionTable::admit(const std::string& key, std::function<void()> drop) {
  if (!drop) return admit(key, Drop());
  return admit(key, Drop([drop = std::move(drop)](DropReason, Proof) { drop(); }));
}

std::optional<AdmissionTable::Id> AdmissionTable::admit(const std::string& key, Drop drop) {
  // Asked before the lock is taken: it may take a lock of its own.
  std::optional<std::string> kept = kept_key_ ? kept_key_() : std::nullopt;
  if (kept && *kept == key) kept.reset();  // its own share is no bar to it
  std::optional<Id> id;
  std::vector<Id> dropped;
  Lock lock(mutex_);
  if (limits_.per_key > 0 && limits_.total > 0) {
    bool room = free_place_for(key, kept);
    if (!room) {
      if (auto it = victim(key, kept); it != places_.end()) {
        take(it, DropReason::room, dropped);
        room = true;
      }
    }
    if (room) {
      id = next_++;
      auto placed = places_.emplace(*id, Place{key, Proof::nothing, std::nullopt, std::move(drop)}).first;
      ++by_key_[key].held;
      rank(*id, placed->second);
    }
  }
  dropping_.run(lock, dropped);
  lock.unlock();
  if (!id && on_refused_) on_refused_(key);
  return id;
}

void AdmissionTable::prove(Id id, Proof proof) {
  std::vector<Id> dropped;
  Lock lock(mutex_);
  auto it = places_.find(id);
  if (it == places_.end() || proof <= it->second.proof) return;
  it->second.proof = proof;
  rank(id, it->second);
  if (proof == Proof::authenticated && it->second.tag) take_same_tag(id, it->second, dropped);
  dropping_.run(lock, dropped);
}

void AdmissionTable::idle(Id id, bool idle) {
  std::lock_guard lock(mutex_);
  auto it = places_.find(id);
  if (it == places_.end()) return;
  if (!idle)
    it->second.idle_since.reset();
  else if (!it->second.idle_since)
    it->second.idle_since = ++idle_ticks_;
  rank(id, it->second);
}

bool AdmissionTable::tag(Id id, const std::string& tag) {
  std::vector<Id> dropped;
  Lock lock(mutex_);
  auto it = places_.find(id);
  if (it == places_.end()) return false;
  it->second.tag = tag;
  const bool alone = take_same_tag(id, it->second, dropped);
  dropping_.run(lock, dropped);
  return alone;
}

void AdmissionTable::release(Id id) {
  Drop unused;
  std::function<void()> unrun;
  Lock lock(mutex_);
  if (auto it = places_.find(id); it != places_.end()) {
    unused = std::move(it->second.drop);
    remove(it);
  }
  unrun = dropping_.cancel(lock, id);
  lock.unlock();  // the callbacks (and what they hold) are destroyed outside the lock
}

std::size_t AdmissionTable::size() const {
  std::lock_guard lock(mutex_);
  return places_.size();
}

std::size_t AdmissionTable::size_of(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second.held;
}

std::optional<Proof> AdmissionTable::proof_of(Id id) const {
  std::lock_guard lock(mutex_);
  auto it = places_.find(id);
  if (it == places_.end()) return std::nullopt;
  return it->second.proof;
}

bool AdmissionTable::free_place_for(const std::string& key, const std::optional<std::string>& kept) const {
  if (auto own = by_key_.find(key); own != by_key_.end() && own->second.held >= limits_.per_key) return false;
  if (places_.size() >= limits_.total) return false;
  if (!kept || limits_.per_key >= limits_.total) return true;
  // The kept key's share is held back whether it uses it or not.
  auto theirs = by_key_.find(*kept);
  const std::size_t kept_held = theirs == by_key_.end() ? 0 : theirs->second.held;
  return places_.size() - kept_held < limits_.total - limits_.per_key;
}

AdmissionTable::Places::iterator AdmissionTable::victim(const std::string& key,
                                                         const std::optional<std::string>& kept) {
  // A key at its share makes room among its own places only: it cannot push
  // another key's connection out.
  if (auto own = by_key_.find(key); own != by_key_.end() && own->second.held >= limits_.per_key)
    return least_proven(own->second);
  // Otherwise the key holding the most places gives one up; of keys holding
  // as many, the one whose candidate is less proven, then older. The kept
  // key never does.
  auto best = places_.end();
  std::size_t best_held = 0;
  for (const auto& [k, places] : by_key_) {
    if (places.held < best_held || (kept && k == *kept)) continue;
    auto candidate = least_proven(places);
    if (candidate == places_.end()) continue;
    const bool better =
        best == places_.end() || places.held > best_held || *candidate->second.rank < *best->second.rank;
    if (better) {
      best = candidate;
      best_held = places.held;
    }
  }
  return best;
}

void AdmissionTable::rank(Id id, Place& place) {
  auto& giving_way = by_key_[place.key].giving_way;
  if (place.rank) giving_way.erase(*place.rank);
  place.rank.reset();
  // Below `authenticated` a place may give way; an authenticated one only
  // while its listener marks it idle.
  if (place.proof < Proof::authenticated)
    place.rank = Rank{static_cast<std::uint8_t>(place.proof), id, id};
  else if (place.idle_since)
    place.rank = Rank{static_cast<std::uint8_t>(Proof::authenticated), *place.idle_since, id};
  if (place.rank) giving_way.insert(*place.rank);
}

AdmissionTable::Places::iterator AdmissionTable::least_proven(const KeyPlaces& places) {
  if (places.giving_way.empty()) return places_.end();
  return places_.find(std::get<2>(*places.giving_way.begin()));
}

void AdmissionTable::take(Places::iterator it, DropReason reason, std::vector<Id>& dropped) {
  const Id id = it->first;
  if (auto drop = std::move(it->second.drop)) {
    dropping_.due(id, [drop = std::move(drop), reason, held = it->second.proof] { drop(reason, held); });
    dropped.push_back(id);
  }
  remove(it);
}

void AdmissionTable::remove(Places::iterator it) {
  if (auto holder = by_key_.find(it->second.key); holder != by_key_.end()) {
    if (it->second.rank) holder->second.giving_way.erase(*it->second.rank);
    if (--holder->second.held == 0) by_key_.erase(holder);
  }
  places_.erase(it);
}

bool AdmissionTable::take_same_tag(Id id, const Place& newer, std::vector<Id>& dropped) {
  // The newest connection for a range is the phone's latest try (a retry
  // after its Wi-Fi blinked, from the same address or a new one): it takes
  // the range over at once from every older connection that proved nothing.
  // One that proved itself keeps it until the newer one proves itself too.
  const bool authenticated = newer.proof == Proof::authenticated;
  bool alone = true;
  for (auto it = places_.begin(); it != places_.end() && it->first < id;) {
    if (it->second.tag != newer.tag) {
      ++it;
    } else if (authenticated || it->second.proof < Proof::authenticated) {
      take(it++, DropReason::newer, dropped);
    } else {
      alone = false;
      ++it;
    }
  }
  return alone;
}

}  // namespace hl
