// The program's start with a long outgoing queue: from the start of the
// build's real harborlume_desktop to its first answer on GET /health, with
// 10,000 files queued in pending_downloads.json (read back beside the rest
// of the start; what reads the queue waits for it), beside the same start
// with nothing queued, in the same run (median of 7 starts each,
// alternating, each in a home of its own).
// Two queues: one file queued 10,000 times (the restore's check that each
// file can still be reached then looks at one name of one folder), and
// 10,000 distinct files spread over some 200 folders of 2 to 150 files each,
// as a phone's queue of several albums is (a look-up of each file, or a
// listing of its folder).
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

enum class Queue { none, one_file, distinct_files };

// `count` existing files in folders of 2, 10, 40 and 150 files in turn.
std::vector<fs::path> make_distinct_files(const fs::path& root, int count) {
  constexpr int kFolderSizes[] = {2, 10, 40, 150};
  std::vector<fs::path> files;
  files.reserve(static_cast<std::size_t>(count));
  for (int folder = 0; static_cast<int>(files.size()) < count; ++folder) {
    const fs::path dir = root / ("album-" + std::to_string(folder));
    fs::create_directories(dir);
    for (int n = 0; n < kFolderSizes[folder % 4] && static_cast<int>(files.size()) < count; ++n) {
      files.push_back(dir / ("IMG_" + std::to_string(files.size()) + ".jpg"));
      std::ofstream(files.back()) << "x";
    }
  }
  return files;
}

// pending_downloads.json with a queued file for each of `queued_files`.
void write_queue(const fs::path& file, const std::vector<fs::path>& queued_files) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << '[';
  for (int i = 0; i < static_cast<int>(queued_files.size()); ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", i);
    out << (i ? "," : "") << R"({"transfer_id":")" << id << R"(","filename":"photo-)" << i
        << R"(.jpg","mimetype":"image/jpeg","total_size":1048576,"total_chunks":2,"chunk_size":524288,"file_path":")"
        << queued_files[static_cast<std::size_t>(i)].string() << R"(","created_at":1765900000,"folder_name":"Holiday","rel_path":"Holiday/photo-)" << i
        << R"(.jpg","history_id":"00000000-0000-4000-8000-)" << id + 24 << R"(","seq":)" << i + 1 << '}';
  }
  out << ']';
}

// One start in a fresh home: milliseconds to the first answer of /health.
double start_once(const fs::path& program, const fs::path& home, Queue queue) {
  hl::bench::make_fresh_home(home);
  const fs::path queue_file = home / "data" / "Harborlume" / "pending_downloads.json";
  if (queue == Queue::one_file) {
    const fs::path queued_file = home / "photo.jpg";
    std::ofstream(queued_file) << "x";
    write_queue(queue_file, std::vector<fs::path>(kQueued, queued_file));
  } else if (queue == Queue::distinct_files) {
    write_queue(queue_file, make_distinct_files(home / "Pictures", kQueued));
  }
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
  (void)start_once(program, home, Queue::none);  // warm-up: the program's pages in the cache
  std::vector<double> empty, one_file, distinct;
  for (int i = 0; i < kStarts; ++i) {
    empty.push_back(start_once(program, home, Queue::none));
    one_file.push_back(start_once(program, home, Queue::one_file));
    distinct.push_back(start_once(program, home, Queue::distinct_files));
  }
  fs::remove_all(home);
  const double e = median(empty);
  const auto print = [&](const char* what, double queued, hl::bench::Target target) {
    char detail[96];
    std::snprintf(detail, sizeof detail, " (%.1f ms against %.1f ms)", queued, e);
    hl::bench::print_ratio(what, queued / e, target, detail);
  };
  print("start with 10,000 queued / start with none queued, to the first /health", median(one_file),
        hl::bench::at_most(1.5));
  print("start with 10,000 distinct files queued in 200 folders / start with none queued, to the first /health",
        median(distinct), hl::bench::at_most(2));
  hl::bench::print_target_summary();
  return 0;
}
