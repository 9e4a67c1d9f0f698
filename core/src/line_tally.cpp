/*
 * Limits output to one line a period for each kind. A noted line is stored and counted under the
 * lock, then either written at once or held for a later note or flush; a newer line replaces a
 * held one. Writing happens after the lock is released.
 */
#include "core/line_tally.hpp"

#include <utility>

#include "core/deadline_sweep.hpp"

namespace hl {

LineTally::LineTally(Writer write, std::chrono::milliseconds period) : write_(std::move(write)), period_(period) {}

void LineTally::take_due(Kind& k, Clock::time_point now, std::chrono::milliseconds period,
                         std::vector<std::string>& out) {
  // A kind's first line skips the period test, so last_written is already set whenever the count
  // below exceeds one.
  if (k.unwritten == 0 || (k.written && now - k.last_written < period)) return;
  std::string line = std::move(k.latest);
  if (k.unwritten > 1)
    line += " (the last of " + std::to_string(k.unwritten) + " in " +
            duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(now - k.last_written)) + ")";
  out.push_back(std::move(line));
  k.unwritten = 0;
  k.latest.clear();
  k.last_written = now;
  k.written = true;
}

void LineTally::note(const std::string& kind, std::string line, Clock::time_point now) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    Kind& k = kinds_[kind];
    ++k.unwritten;
    k.latest = std::move(line);
    take_due(k, now, period_, out);
  }
  for (const auto& l : out) write_(l);
}

void LineTally::flush(Clock::time_point now) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (auto& [kind, k] : kinds_) take_due(k, now, period_, out);
  }
  for (const auto& l : out) write_(l);
}

}  // namespace hl
