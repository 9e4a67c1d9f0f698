#pragma once

// For the tests of every folder our temporary files are written in: the names
// a crash leaves behind, which the sweep removes, and the names it keeps.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hl::platform::temp_testing {

struct LeftoverCase {
  std::string name;
  bool kept;
};

inline std::vector<LeftoverCase> leftover_cases() {
  const std::string dead = "4999999";  // above the kernel's largest process id
  const std::string alive = std::to_string(::getpid());
  return {
      {".PNG.tmp-" + dead + "-0", false},                  // a format written ahead
      {".CF_DIBV5.tmp-" + dead + "-12", false},            // a format emptied away
      {".photo.jpg.tmp-" + dead + "-3", false},            // a copy to another drive
      {".photo.jpg.tmp-" + dead + "-0123456789abcdef", false},  // a copy of this version
      {"notes.tmp-" + dead + "-2", true},                  // the user's own files: no leading dot
      {"budget.tmp-" + dead + "-11", true},
      {"config.json.tmp-" + dead + "-0", true},
      {".photo.jpg.tmp-" + dead + "-0123456789ABCDEF", true},  // not digits we write
      {".photo.jpg.tmp-" + dead + "-0123456789abcde", true},
      {".hl-partial-" + dead + "-00ff00ff00ff00ff", false},  // a copy of an earlier version
      {".PNG.tmp-" + alive + "-2", true},                  // a write in flight
      {".photo.jpg.tmp-1-0", true},                        // a process that runs (init)
      {"PNG", true},
      {"photo.jpg", true},
      {"backup.tmp-" + dead + "-01", true},  // no number of ours starts with 0 (a date may)
      {".photo.jpg.tmp-0" + dead + "-1", true},
      {".photo.jpg.tmp-" + dead, true},  // not a name we pick
      {".photo.jpg.tmp-x-1", true},
      {".tmp-" + dead + "-0", true},
      {"notes.tmp", true},
  };
}

inline void plant_leftovers(const std::filesystem::path& dir) {
  for (const auto& c : leftover_cases()) std::ofstream(dir / c.name) << "x";
}

// The names of leftover_cases() the sweep got wrong in `dir`, as "name: kept"
// or "name: removed"; empty when every one is as it should be.
inline std::vector<std::string> wrongly_swept(const std::filesystem::path& dir) {
  std::vector<std::string> wrong;
  for (const auto& c : leftover_cases()) {
    const bool there = std::filesystem::exists(std::filesystem::symlink_status(dir / c.name));
    if (there != c.kept) wrong.push_back(c.name + (there ? ": kept" : ": removed"));
  }
  return wrong;
}

}  // namespace hl::platform::temp_testing
