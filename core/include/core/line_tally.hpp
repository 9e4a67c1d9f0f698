#pragma once

// The lines a listener writes about the connections it refuses, drops or
// closes, summed up per kind, so that a peer opening thousands of connections
// a second costs one line a second, not one each: the first line of a kind is
// written at once; the ones after it within the period are counted, and when
// the period is over the latest of them is written with their number:
//   ⚠️ LAN connection from 10.0.0.9:50412 dropped: … (the last of 412 in 1003 ms)
// A listener calls flush() from a timer of its own (every period or more
// often), so that a burst's count is written even when nothing follows it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hl {

class LineTally {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(const std::string& line)>;

  explicit LineTally(Writer write, std::chrono::milliseconds period = std::chrono::seconds(1));

  // One more of `kind`; `line` says it of this one connection.
  void note(const std::string& kind, std::string line, Clock::time_point now = Clock::now());
  // Writes the kinds whose period is over and that have lines not yet written.
  void flush(Clock::time_point now = Clock::now());
  std::chrono::milliseconds period() const { return period_; }

 private:
  struct Kind {
    std::size_t unwritten = 0;
    std::string latest;  // the line of the latest one not yet written
    Clock::time_point last_written{};
    bool written = false;  // a line of this kind has been written
  };
  // The line for `k` when its period is over, after which it starts a new one.
  static void take_due(Kind& k, Clock::time_point now, std::chrono::milliseconds period, std::vector<std::string>& out);

  const Writer write_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;  // guards kinds_; never held while a line is written
  std::map<std::string, Kind> kinds_;
};

}  // namespace hl
