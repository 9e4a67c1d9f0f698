/*
 * Closes connections that break a time or throughput rule. Each watched id has an entry that pairs
 * a shared stamp of the connection's activity with a close callback. sweep() judges the entries at
 * the time it is given, moves the callbacks of the broken ones into closing_, and runs them from
 * there with the mutex released. forget() takes an id out of both places under that same mutex. A
 * deadline takes effect only at a sweep() call, and period() gives a fitting interval between
 * them.
 */
#include "core/deadline_sweep.hpp"

#include <algorithm>
#include <vector>

namespace hl {

using std::chrono::milliseconds;

std::string duration_text(milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

milliseconds DeadlineSweep::period() const {
  milliseconds shortest{1000};
  // A limit of zero is off and takes no part. Otherwise a quarter of the limit counts: idle at 400
  // ms alone gives 100 ms, while a header limit of 20 ms gives 5 ms, which the clamp raises to 10.
  for (const milliseconds d : {rules_.header, rules_.idle, rules_.floor_bytes > 0 ? rules_.floor_interval : milliseconds{0}})
    if (d.count() > 0) shortest = std::min(shortest, d / 4);
  return std::clamp(shortest, milliseconds(10), milliseconds(1000));
}

std::shared_ptr<DeadlineSweep::Stamp> DeadlineSweep::watch(Id id, std::function<void(Reason)> close,
                                                           Clock::time_point now) {
  std::function<void(Reason, const std::string&)> told;
  // An empty callback must stay empty: wrapped, it would look callable to sweep() and throw when
  // run.
  if (close) told = [close = std::move(close)](Reason r, const std::string&) { close(r); };
  return watch(id, std::move(told), now);
}

std::shared_ptr<DeadlineSweep::Stamp> DeadlineSweep::watch(Id id,
                                                           std::function<void(Reason, const std::string&)> close,
                                                           Clock::time_point now) {
  auto stamp = std::make_shared<Stamp>(now);
  std::lock_guard lock(mutex_);
  entries_[id] = Entry{stamp, std::move(close), now, std::nullopt, 0};
  return stamp;
}

void DeadlineSweep::forget(Id id) {
  std::function<void(Reason, const std::string&)> unwatched;
  std::function<void()> unrun;
  DeferredCalls::Lock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    unwatched = std::move(it->second.close);
    entries_.erase(it);
  }
  // A sweep may already have moved this id from entries_ to closing_, so both are searched. If the
  // close is running on another thread, cancel() waits for it to end.
  unrun = closing_.cancel(lock, id);
  lock.unlock();  // the callbacks (and what they hold) are destroyed outside the lock
}

std::optional<DeadlineSweep::Reason> DeadlineSweep::broken(Entry& e, Clock::time_point now) const {
  const Stamp& s = *e.stamp;
  if (!s.has_header()) {
    const milliseconds limit = s.header_limit().count() > 0 ? s.header_limit() : rules_.header;
    if (limit.count() > 0 && now - e.accepted >= limit) return Reason::no_header;
    return std::nullopt;
  }
  if (const auto due = s.proof_due(); due && now >= *due) return Reason::no_proof;
  const milliseconds silence = s.silence();
  // An allowed silence can only lengthen the idle limit: with an idle rule of 60 s, 120 s gives
  // 120 but 20 s still gives 60.
  const milliseconds idle = std::max(rules_.idle, silence);
  if (idle.count() > 0 && now - s.last() >= idle) return Reason::idle;
  if (rules_.floor_bytes == 0 || rules_.floor_interval.count() <= 0) return std::nullopt;
  if (silence.count() > 0) {
    e.window_start.reset();  // a paused stream is judged by its silence only
    return std::nullopt;
  }
  const std::uint64_t bytes = s.bytes();
  // The first sweep after the header or a pause only opens a window, so the floor is judged
  // floor_interval later at the earliest.
  if (!e.window_start || now < *e.window_start) {
    e.window_start = now;
    e.window_bytes = bytes;
    return std::nullopt;
  }
  if (now - *e.window_start < rules_.floor_interval) return std::nullopt;
  if (bytes - e.window_bytes < rules_.floor_bytes) return Reason::too_slow;
  e.window_start = now;
  e.window_bytes = bytes;
  return std::nullopt;
}

std::size_t DeadlineSweep::sweep(Clock::time_point now) {
  std::vector<Id> closing;
  DeferredCalls::Lock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // describe() has to run before the erase, because it reads the connection's own limits from
    // the entry's stamp.
    if (auto reason = broken(it->second, now)) {
      if (auto close = std::move(it->second.close))
        closing_.due(it->first, [close = std::move(close), reason = *reason,
                                 why = describe(*reason, it->second.stamp.get())] { close(reason, why); });
      closing.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  closing_.run(lock, closing);
  return closing.size();
}

std::size_t DeadlineSweep::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string DeadlineSweep::describe(Reason reason, const Stamp* stamp) const {
  switch (reason) {
    case Reason::no_header: {
      const milliseconds own = stamp ? stamp->header_limit() : milliseconds{0};
      return "no header within " + duration_text(own.count() > 0 ? own : rules_.header);
    }
    case Reason::idle: {
      const milliseconds silence = stamp ? stamp->silence() : milliseconds{0};
      return "nothing moved for " + duration_text(std::max(rules_.idle, silence));
    }
    case Reason::no_proof:
      return "no proof within " + duration_text(stamp ? stamp->proof_limit() : milliseconds{0});
    case Reason::too_slow:
      return "fewer than " + std::to_string(rules_.floor_bytes) + " bytes moved in " +
             duration_text(rules_.floor_interval);
  }
  return "a deadline passed";
}

}  // namespace hl
