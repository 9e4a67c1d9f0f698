/*
 * Sorts lines about unproven peers into two tallies by sink: one writes through console_line, the
 * other through out_line. Both sit behind one shared pointer, which callers copy under the mutex
 * and then use without holding it. The test hook puts a fresh pair in that slot, so later calls
 * start with new counts.
 */
#include "logging/unproven.hpp"

#include <memory>
#include <mutex>

#include "core/line_tally.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"

namespace hl {
namespace {

struct Tallies {
  explicit Tallies(std::chrono::milliseconds period)
      : out([](const std::string& line) { console_line(line); }, period),
        logged([](const std::string& line) { out_line(line); }, period) {}
  LineTally out;
  LineTally logged;
};

std::mutex& tallies_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by tallies_mutex, held only to copy the pointer; replaced only by
// the test hook.
std::shared_ptr<Tallies>& tallies_slot() {
  static std::shared_ptr<Tallies> t = std::make_shared<Tallies>(kUnprovenLinePeriod);
  return t;
}

std::shared_ptr<Tallies> tallies() {
  std::lock_guard lock(tallies_mutex());
  return tallies_slot();
}

}  // namespace

std::string peer_text(std::string_view text) { return printable(text, kShownFieldMax); }

void note_unproven(const std::string& kind, std::string line, LineSink sink) {
  // The copied pointer keeps this pair alive through the call, even if the test hook replaces it
  // meanwhile.
  auto t = tallies();
  (sink == LineSink::out ? t->out : t->logged).note(kind, std::move(line));
}

void flush_unproven_lines() {
  auto t = tallies();
  t->out.flush();
  t->logged.flush();
}

void set_unproven_line_period_for_testing(std::chrono::milliseconds period) {
  auto fresh = std::make_shared<Tallies>(period);
  std::lock_guard lock(tallies_mutex());
  tallies_slot() = std::move(fresh);
}

}  // namespace hl
