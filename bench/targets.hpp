#pragma once

// A benchmark's figure printed beside its target, with whether it is met, and
// at the end which lines missed. scripts/bench.sh gathers these lines from
// every benchmark and counts them: a line holding "(target " ends in "met)" or
// "MISSED)" (one without either fails the run). Every figure a benchmark
// reports as its result has a target; what it prints besides goes to the log.
//
//   hl::bench::print_ratio("text_100KiB push / sealed GET /health", push / health, hl::bench::at_most(3));
//     text_100KiB push / sealed GET /health: 2.41 (target at most 3: met)
//   hl::bench::print_target_summary();
//     targets: 1 of 2 missed: text_100KiB push / sealed GET /health

#include <cstdio>
#include <string>
#include <vector>

namespace hl::bench {

struct Target {
  bool at_most;  // else at least
  double bound;
  const char* unit = "";
};

inline Target at_most(double bound, const char* unit = "") { return {true, bound, unit}; }
inline Target at_least(double bound, const char* unit = "") { return {false, bound, unit}; }

struct TargetLines {
  int lines = 0;
  std::vector<std::string> missed;
};

inline TargetLines& target_lines() {
  static TargetLines t;
  return t;
}

// "<what>: <value><unit> (target at most|at least <bound><unit>: met|MISSED)"; true when met.
// `detail` goes after the value, before the target.
inline bool print_ratio(const std::string& what, double value, Target target, const std::string& detail = "") {
  const bool met = value > 0 && (target.at_most ? value <= target.bound : value >= target.bound);
  std::printf("%s: %.2f%s%s (target %s %g%s: %s)\n", what.c_str(), value, target.unit, detail.c_str(),
              target.at_most ? "at most" : "at least", target.bound, target.unit, met ? "met" : "MISSED");
  std::fflush(stdout);
  ++target_lines().lines;
  if (!met) target_lines().missed.push_back(what);
  return met;
}

// One line naming the lines that missed their targets (or that all were met).
inline void print_target_summary() {
  const TargetLines& t = target_lines();
  if (t.lines == 0) return;
  if (t.missed.empty()) {
    std::printf("targets: all %d met\n", t.lines);
  } else {
    std::string names;
    for (const auto& m : t.missed) names += (names.empty() ? "" : "; ") + m;
    std::printf("targets: %zu of %d missed: %s\n", t.missed.size(), t.lines, names.c_str());
  }
  std::fflush(stdout);
}

}  // namespace hl::bench
