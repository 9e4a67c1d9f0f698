#pragma once

// The transfer worker. Each cycle:
//   - at the first cycle 120 s after start, then hourly: the sweep (leftover
//     upload files, stale "running"/"paused" history rows of this PC);
//   - the outgoing queue: a transfer whose served count has not moved for
//     more than 60 s gets its row "paused" (once), "running" when it moves
//     again, and is given up after more than 420 s (taken off the queue,
//     "hl:transfer-failed"); while the phone is present only the head of the
//     queue ages, and a paused entry never does;
//   - the uploads: the same with the received count, given up after more
//     than 3 hours (temporary file removed, row "failed", the event);
//   - the queue written to pending_downloads.json.
// The phone's presence, the account, this PC's id, the receive folder, the
// backend and the page's events are the real ones (tests set them at their
// edges); what WorkerDeps holds is listed there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hl::transfer_worker {

inline constexpr std::int64_t kFirstSweepAfter = 120;
inline constexpr std::int64_t kSweepEvery = 3'600;
inline constexpr std::int64_t kPresentWithin = 45;
inline constexpr std::int64_t kStalledAfter = 60;
inline constexpr std::int64_t kOutgoingGivenUpAfter = 420;
inline constexpr std::int64_t kIncomingGivenUpAfter = 10'800;
inline constexpr std::int64_t kStaleAfter = 10'800;
inline constexpr std::chrono::milliseconds kCycleGap{15'000};
// How deep into the receive folder's own folders the sweep looks for what a
// move cut short left: the folders of an upload, not the user's whole tree.
inline constexpr int kSweptFolderLevels = 8;

// What the worker's tests replace; default_worker_deps is the product's.
// Not a process-wide slot: the task builds its worker with these.
struct WorkerDeps {
  // The worker's clock: a test runs hours of cycles in an instant, and the
  // end-to-end tests speed it up (HL_TRANSFER_CLOCK_SCALE).
  std::function<std::int64_t()> now_seconds;
  // Writes pending_downloads.json; the tests count the writes and make them
  // fail (a full disk).
  std::function<std::expected<void, std::string>()> save_queue;
  // The uploads' temporary folder (transfer_tables::stream_temp_dir); a test
  // announces an upload while the sweep looks, a race no product path times.
  std::function<std::filesystem::path()> temp_dir;
  // Called at the end of a cycle in which no transfer moved; the tests count
  // the calls, which the heap doesn't show.
  std::function<void()> return_free_memory;
};

WorkerDeps default_worker_deps();

struct OutgoingSnapshot {
  std::string transfer_id;
  std::optional<std::string> history_id;
  std::uint64_t seq = 0;
  std::uint64_t served = 0;
  bool paused = false;
};

struct IncomingSnapshot {
  std::string transfer_id;
  std::uint64_t received = 0;
  std::optional<std::string> history_id;
};

std::vector<OutgoingSnapshot> collect_outgoing_snapshot();
std::vector<IncomingSnapshot> collect_incoming_snapshot();

// "2025-03-01T09:00:00Z": whole seconds, UTC.
std::string sweep_cutoff(std::int64_t unix_seconds);

class TransferWorker {
 public:
  explicit TransferWorker(WorkerDeps deps);

  // The next sweep falls 120 s from now.
  void start();
  // One cycle at the deps' clock. A cycle in which no transfer moved ends by
  // giving the heap's free memory back: the buffers of a transfer are
  // reused while it runs, not kept once the program is idle.
  void cycle();
  // The files an earlier run left: upload files of the temporary folder that
  // no live upload owns and nothing has written for longer than an upload
  // may wait (3 hours), and the hidden copies of a move to another drive in
  // the receive folder and its folders (8 levels down) whose process no
  // longer runs. The user's own files, whatever their names, stay. The task runs it at its
  // start and every sweep does.
  void sweep_leftovers();

 private:
  struct Seen {
    std::uint64_t count = 0;
    std::int64_t since = 0;
  };

  void sweep(std::int64_t now);
  void remove_leftover_files(std::int64_t now, const std::unordered_set<std::string>& live_temp_paths);
  void watch_outgoing(std::int64_t now);
  void watch_incoming(std::int64_t now);
  // Progress of one transfer: true when it moved after having stalled.
  bool note_progress(std::unordered_map<std::string, Seen>& table, std::unordered_set<std::string>& stalled,
                     const std::string& id, std::uint64_t count, std::int64_t now);

  WorkerDeps deps_;
  std::int64_t next_sweep_ = 0;
  std::unordered_map<std::string, Seen> outgoing_;
  std::unordered_set<std::string> outgoing_stalled_;
  std::unordered_map<std::string, Seen> incoming_;
  std::unordered_set<std::string> incoming_stalled_;
  std::string last_save_error_;
  bool moved_ = false;  // a transfer moved during this cycle
};

// The task body: waits 15 s, then cycles 15 s apart, for the life of the
// process. HL_TRANSFER_CYCLE_MS and HL_TRANSFER_CLOCK_SCALE (tests) shorten
// the gap and speed up the worker's clock.
[[noreturn]] void run_transfer_worker();

}  // namespace hl::transfer_worker
