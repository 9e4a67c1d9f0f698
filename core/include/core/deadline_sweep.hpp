#pragma once

// The deadlines of a listener's connections, in one table that one timer of
// the listener sweeps (a few times per shortest deadline), in place of a
// timer or a thread per connection. A connection is closed when:
//   - it has not sent its header (or request line, or authentication) within
//     the header deadline from its accept;
//   - after its header, nothing has moved either way for the idle deadline
//     (or the longer silence it is allowed, a paused stream say);
//   - after its header, it has not proven itself by the time it was given
//     for that (a data-port upload's first frame, which must open);
//   - after its header, fewer than the floor's bytes moved in one of the
//     floor's intervals: a byte a minute is a stalled connection, not a slow
//     one, and must not keep its place by trickling.
// Each connection stamps what it moves (two relaxed atomic stores, cheap
// enough for every read and write); only the sweep reads the stamps.
// The close callback runs on the sweeping thread, outside the table's lock,
// at most once, and never after forget() of its connection has returned.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/deferred_calls.hpp"

namespace hl {

class DeadlineSweep {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // A zero leaves that rule out.
  struct Rules {
    std::chrono::milliseconds header{0};
    std::chrono::milliseconds idle{0};
    std::uint64_t floor_bytes = 0;
    std::chrono::milliseconds floor_interval{0};
  };

  enum class Reason { no_header, idle, too_slow, no_proof };

  // What one connection has done; shared between the connection and the sweep.
  class Stamp {
   public:
    explicit Stamp(Clock::time_point at) : last_(at.time_since_epoch().count()) {}
    // `bytes` moved either way at `at`.
    void moved(std::size_t bytes, Clock::time_point at = Clock::now()) {
      bytes_.fetch_add(bytes, std::memory_order_relaxed);
      last_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // The connection's header has come: from now on the idle deadline and
    // the progress floor apply, the header deadline no longer.
    void header_received(Clock::time_point at = Clock::now()) {
      last_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
      header_.store(true, std::memory_order_release);
    }
    // Its header must come within `limit` of its accept (0: the rules' own).
    void expect_header_within(std::chrono::milliseconds limit) {
      header_limit_.store(limit.count(), std::memory_order_relaxed);
    }
    // It may stay silent for at least `limit`, and the floor is set aside
    // meanwhile (0: the rules again, the floor counted from now).
    void allow_silence(std::chrono::milliseconds limit) { silence_.store(limit.count(), std::memory_order_relaxed); }

    // It must prove itself within `limit` from `at`, or be closed.
    void expect_proof_within(std::chrono::milliseconds limit, Clock::time_point at = Clock::now()) {
      proof_limit_.store(limit.count(), std::memory_order_relaxed);
      proof_due_.store((at + limit).time_since_epoch().count(), std::memory_order_relaxed);
    }
    // It has proven itself: no proof deadline any more.
    void proved() { proof_due_.store(0, std::memory_order_relaxed); }

    bool has_header() const { return header_.load(std::memory_order_acquire); }
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))); }
    std::chrono::milliseconds header_limit() const {
      return std::chrono::milliseconds(header_limit_.load(std::memory_order_relaxed));
    }
    std::chrono::milliseconds silence() const { return std::chrono::milliseconds(silence_.load(std::memory_order_relaxed)); }
    // When its proof is due; none when none is asked for.
    std::optional<Clock::time_point> proof_due() const {
      const Clock::rep due = proof_due_.load(std::memory_order_relaxed);
      if (due == 0) return std::nullopt;
      return Clock::time_point(Clock::duration(due));
    }
    std::chrono::milliseconds proof_limit() const {
      return std::chrono::milliseconds(proof_limit_.load(std::memory_order_relaxed));
    }

   private:
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<Clock::rep> last_;
    std::atomic<bool> header_{false};
    std::atomic<std::chrono::milliseconds::rep> header_limit_{0};
    std::atomic<std::chrono::milliseconds::rep> silence_{0};
    std::atomic<Clock::rep> proof_due_{0};
    std::atomic<std::chrono::milliseconds::rep> proof_limit_{0};
  };

  explicit DeadlineSweep(Rules rules) : rules_(rules) {}

  const Rules& rules() const { return rules_; }
  // How often the listener's timer should sweep: a quarter of the shortest
  // deadline, between 10 ms and 1 s.
  std::chrono::milliseconds period() const;

  // Watches connection `id` from `now` (its accept); `close` ends it.
  std::shared_ptr<Stamp> watch(Id id, std::function<void(Reason)> close, Clock::time_point now = Clock::now());
  // The same, with `close` also told why in the words of describe().
  std::shared_ptr<Stamp> watch(Id id, std::function<void(Reason, const std::string& why)> close,
                               Clock::time_point now = Clock::now());
  // The connection has ended; its close will not be called any more. A close
  // that a sweep on another thread is running is waited for; called from
  // inside the close itself, it returns at once.
  void forget(Id id);
  // Closes every connection that broke a rule by `now`; returns how many.
  std::size_t sweep(Clock::time_point now = Clock::now());
  std::size_t size() const;

  // Why a connection was closed, for its log line: "no header within 10 s",
  // "nothing moved for 60 s", "fewer than 16384 bytes moved in 30 s", "no proof within 10 s".
  std::string describe(Reason reason, const Stamp* stamp = nullptr) const;

 private:
  struct Entry {
    std::shared_ptr<Stamp> stamp;
    std::function<void(Reason, const std::string&)> close;
    Clock::time_point accepted;
    // The floor's current interval (sweep only): when it began and the byte
    // count then; empty until the header, and while silence is allowed.
    std::optional<Clock::time_point> window_start;
    std::uint64_t window_bytes = 0;
  };
  std::optional<Reason> broken(Entry& entry, Clock::time_point now) const;

  const Rules rules_;
  mutable std::mutex mutex_;  // guards entries_ and closing_; never held while a close runs
  std::map<Id, Entry> entries_;
  DeferredCalls closing_;  // the closes a sweep has taken out and not yet finished
};

// "10 s" or "400 ms": a duration as the log lines write it.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace hl
