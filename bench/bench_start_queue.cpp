// The program's start with a long outgoing queue: from the start of the
// build's real harborlume_desktop to its first answer on GET /health, with
// 10,000 files queued in pending_downloads.json (restored before the LAN
// server answers), beside the same start with nothing queued, in the same
// run (median of 7 starts each, alternating, each in a home of its own).
//
//   bench_start_queue [path of harborlume_desktop]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_program.hpp"
#include "targets.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kStarts = 7;
constexpr int kQueued = 10'000;

// pending_downloads.json with `rows` queued files, all of one existing file.
void write_queue(const fs::path& file, const fs::path& queued_file, int rows) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << '[';
  for (int i = 0; i < rows; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", i);
    out << (i ? "," : "") << R"({"transfer_id":")" << id << R"(","filename":"photo-)" << i
        << R"(.jpg","mimetype":"image/jpeg","total_size":1048576,"total_chunks":2,"chunk_size":524288,"file_path":")"
        << queued_file.string() << R"(","created_at":1765900000,"folder_name":"Holiday","rel_path":"Holiday/photo-)" << i
        << R"(.jpg","history_id":"00000000-0000-4000-8000-)" << id + 24 << R"(","seq":)" << i + 1 << '}';
  }
  out << ']';
}

// One start in a fresh home: milliseconds to the first answer of /health.
double start_once(const fs::path& program, const fs::path& home, bool queued) {
  hl::bench::make_fresh_home(home);
  const fs::path queued_file = home / "photo.jpg";
  std::ofstream(queued_file) << "x";
  if (queued) write_queue(home / "data" / "Harborlume" / "pending_downloads.json", queued_file, kQueued);
  const hl::bench::StartedDesktop desktop = hl::bench::start_desktop(program, home);
  const double ms = hl::bench::ms_to_first_health(desktop, home);
  hl::bench::stop_desktop(desktop);
  if (ms < 0) {
    std::fprintf(stderr, "ERROR OCCURRED: no answer on /health within 20 s\n");
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(HL_DESKTOP_PROGRAM);
  const fs::path home = fs::temp_directory_path() / ("hl-bench-start-" + std::to_string(::getpid()));
  (void)start_once(program, home, false);  // warm-up: the program's pages in the cache
  std::vector<double> empty, full;
  for (int i = 0; i < kStarts; ++i) {
    empty.push_back(start_once(program, home, false));
    full.push_back(start_once(program, home, true));
  }
  fs::remove_all(home);
  const double e = median(empty), f = median(full);
  char detail[96];
  std::snprintf(detail, sizeof detail, " (%.1f ms against %.1f ms)", f, e);
  hl::bench::print_ratio("start with 10,000 queued / start with none queued, to the first /health", f / e,
                         hl::bench::at_most(1.5), detail);
  hl::bench::print_target_summary();
  return 0;
}
