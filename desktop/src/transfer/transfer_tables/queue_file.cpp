#include "transfer/transfer_tables/queue_file.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/system.hpp"
#include "transfer/transfer_tables/outgoing.hpp"

namespace hl::transfer_tables {
namespace fs = std::filesystem;
namespace {

// One save at a time; each takes its snapshot once it holds this.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// Lines in the fetched list since the last full save; guarded by save_mutex.
std::size_t g_fetched_lines = 0;
// What became of the saved queue; guarded by save_mutex. Until it has been
// read, a save would write what the table holds over it and lose it (a read
// that failed leaves it unread, to be read again before the next save); one
// that could be neither parsed nor set aside is never written over.
enum class SavedQueue { unread, read, stuck };
SavedQueue g_saved = SavedQueue::unread;

// Reads of the saved queue that are still to fail (test hook).
std::atomic<int> g_failing_reads{0};

// A read of the saved queue that failed: the file could not be read (a
// passing fault, like running out of descriptors, or one the user can mend),
// or it was read and does not parse.
struct ReadFailure {
  bool unparsable = false;
  std::string why;
};

std::expected<void, std::string> injected_read_fault() {
  for (int left = g_failing_reads.load(); left > 0;)
    if (g_failing_reads.compare_exchange_weak(left, left - 1))
      return std::unexpected(std::string("Too many open files (os error 24)"));
  return {};
}

// The ids listed in the fetched list (none when there is no list); a line cut
// short by a crash is skipped.
std::expected<std::unordered_set<std::string>, std::string> read_fetched_list(const fs::path& path) {
  std::unordered_set<std::string> ids;
  if (std::error_code missing; fs::symlink_status(path, missing).type() == fs::file_type::not_found) return ids;
  if (auto fault = injected_read_fault(); !fault) return std::unexpected(fault.error());
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string text = to_string(*bytes);
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    auto value = parse_json(std::string_view(text).substr(at, end - at));
    if (value && value->is_string()) ids.insert(value->get<std::string>());
    at = end + 1;
  }
  return ids;
}

std::expected<void, std::string> save_locked() {
  const std::vector<PendingDownload> entries = queue_entries();
  const fs::path path = pending_downloads_path();
  if (entries.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(ec.message());
  } else {
    auto text = try_write_compact(entries);
    if (!text) return std::unexpected(text.error());
    (void)platform::make_dirs(path.parent_path());
    if (auto written = platform::write_file_atomic(path, *text); !written) return written;
  }
  // The snapshot holds every removal the list named.
  std::error_code ec;
  fs::remove(fetched_list_path(), ec);
  if (ec) return std::unexpected(ec.message());
  g_fetched_lines = 0;
  return {};
}

// The saved queue that does not parse: set aside under a name that says so,
// with the list that belongs to it, never written over. False when it could
// not be moved.
bool set_aside_unreadable(const fs::path& path, const std::string& why) {
  const auto aside = platform::move_aside_unreadable(path);
  if (!aside) {
    say_warn("The saved outgoing queue " + path.string() + " could not be read (" + why +
             ") nor set aside; it is left as it is, and the queue is not saved this run");
    return false;
  }
  (void)platform::move_aside_unreadable(fetched_list_path());
  say_warn("The saved outgoing queue could not be read (" + why + "); it is kept as " + aside->string() +
           ", and the queue starts empty");
  return true;
}

// Whether the file system reports the metadata of the file a path names
// (following links). The path's own text, terminated as a std::string is: no
// std::filesystem::path is made of it.
bool file_reachable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// At most this many threads check a restored queue's files, one more for
// each kEntriesPerThread entries.
constexpr std::size_t kCheckingThreads = 4;
constexpr std::size_t kEntriesPerThread = 1000;

// An open-addressing set of string views (of text that outlives it), each
// numbered in the order first added: a few allocations in all, where a
// std::unordered_map makes one per view.
class ViewIndex {
 public:
  // The number of `view`, the next one when it is new.
  std::uint32_t add(std::string_view view) {
    if (2 * (views_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(view);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kEmpty) {
        slots_[at] = static_cast<std::uint32_t>(views_.size());
        views_.push_back(view);
        hashes_.push_back(hash);
        return slots_[at];
      }
      if (hashes_[slots_[at]] == hash && views_[slots_[at]] == view) return slots_[at];
    }
  }
  std::size_t size() const { return views_.size(); }
  std::string_view view(std::uint32_t n) const { return views_[n]; }
  // Room for `count` views, added without a rehash.
  void reserve(std::size_t count) {
    views_.reserve(count);
    hashes_.reserve(count);
    std::size_t slots = 64;
    while (slots < 2 * count) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffff'ffffu;
  void grow() { rehash(std::max<std::size_t>(64, 2 * slots_.size())); }
  void rehash(std::size_t slots) {  // a power of two
    slots_.assign(slots, kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t n = 0; n < views_.size(); ++n) {
      std::size_t at = hashes_[n] & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = n;
    }
  }
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> views_;
  std::vector<std::size_t> hashes_;
};

// The files a restored queue names, gathered as its entries are read (each
// entry's text is then at hand): each distinct path once, with the entries
// that name it, and each path's folder as the path spells it. The views are
// of the paths in the table nodes, which stay where they are.
struct QueuedPaths {
  static constexpr std::uint32_t kNoFolder = 0xffff'ffffu;
  ViewIndex paths;
  ViewIndex folders;
  std::vector<std::uint32_t> path_of_entry;
  std::vector<std::uint32_t> folder_of_path;  // kNoFolder: a path without a name to look for
  std::vector<const std::string*> text_of_path;

  void reserve(std::size_t entries) {
    paths.reserve(entries);
    path_of_entry.reserve(entries);
    folder_of_path.reserve(entries);
    text_of_path.reserve(entries);
  }

  void add(const std::string& path) {
    const std::uint32_t n = paths.add(path);
    path_of_entry.push_back(n);
    if (n < text_of_path.size()) return;
    text_of_path.push_back(&path);
    const std::string_view p = path;
    const std::size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    folder_of_path.push_back(name.empty() || name == "." || name == ".."
                                 ? kNoFolder
                                 : folders.add(p.substr(0, slash == 0 ? 1 : slash)));
  }
};

// The saved queue as read: the first entry of each id in a table of the
// queue's own, made where it will stay, and each later entry of an id already
// read (there are none as a rule) aside, so that the one that stands can be
// chosen once the files have been checked. Entries are numbered in file order.
using QueueTable = std::unordered_map<std::string, PendingDownload>;
struct RestoredQueue {
  QueueTable table;
  std::vector<const std::string*> id_of_entry;  // the key in `table`; null for one aside
  std::vector<std::uint64_t> seq_of_entry;
  std::vector<std::pair<std::size_t, QueueTable::node_type>> later;  // entry number, entry
  QueuedPaths paths;  // of the entries, in their order
};

std::expected<RestoredQueue, ReadFailure> read_saved_queue(const fs::path& path) {
  auto fetched = read_fetched_list(fetched_list_path());
  if (!fetched) return std::unexpected(ReadFailure{false, fetched.error()});
  if (auto fault = injected_read_fault(); !fault) return std::unexpected(ReadFailure{false, fault.error()});
  auto bytes = platform::read_file_once(path);
  if (!bytes) return std::unexpected(ReadFailure{false, bytes.error()});
  // The entries' fresh pages come a fault at a time, not made present ahead:
  // that holds the process's memory map, and the rest of the start, which
  // runs beside this read (each thread's stack, the LAN server's), waits for
  // it to map anything.
  RestoredQueue queue;
  // An entry takes some 300 bytes of text or more: no rehash as the table
  // fills, nor a new block for the lists beside it.
  const std::size_t entries = bytes->text().size() / 256;
  queue.table.reserve(entries);
  queue.id_of_entry.reserve(entries);
  queue.seq_of_entry.reserve(entries);
  queue.paths.reserve(entries);
  QueueTable maker;  // makes the node of a later entry, then lets it go
  auto read = read_record_each<PendingDownload>(bytes->text(), [&](PendingDownload&& d) {
    if (!fetched->empty() && fetched->contains(d.transfer_id)) return;  // fetched before the last snapshot was written
    const std::size_t entry = queue.seq_of_entry.size();
    queue.seq_of_entry.push_back(d.seq);
    std::string id = d.transfer_id;
    // Neither the id nor the entry is taken when the id is there already.
    auto [at, first] = queue.table.try_emplace(std::move(id), std::move(d));
    if (first) {
      queue.id_of_entry.push_back(&at->first);
      queue.paths.add(at->second.file_path.native());
    } else {
      queue.later.emplace_back(entry, maker.extract(maker.try_emplace(d.transfer_id, std::move(d)).first));
      queue.id_of_entry.push_back(nullptr);
      queue.paths.add(queue.later.back().second.mapped().file_path.native());
    }
  });
  if (!read) return std::unexpected(ReadFailure{true, read.error()});
  return queue;
}

// read_saved_queue, tried again after a short pause when the file could not be
// read: a fault that passes (descriptors all taken while the program starts)
// costs no queue.
std::expected<RestoredQueue, ReadFailure> read_saved_queue_tries(const fs::path& path) {
  constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
  auto nodes = read_saved_queue(path);
  for (const auto pause : kPauses) {
    if (nodes || nodes.error().unparsable) break;
    std::this_thread::sleep_for(pause);
    nodes = read_saved_queue(path);
  }
  return nodes;
}

// The distinct paths of a restored queue by folder: those of folder f side
// by side in `named`, from start[f] to start[f + 1], each with its name (a
// suffix of its text, so terminated).
struct PathsByFolder {
  struct Named {
    std::string_view name;
    std::uint32_t path;
  };
  std::vector<std::uint32_t> start;
  std::vector<Named> named;

  std::span<Named> of(std::uint32_t f) { return std::span(named).subspan(start[f], start[f + 1] - start[f]); }
};

// The paths grouped by their folder. A path without a name to look for has
// no folder: it is looked up here, into `reached`.
PathsByFolder group_by_folder(const QueuedPaths& queued, std::vector<unsigned char>& reached) {
  const ViewIndex& folders = queued.folders;
  PathsByFolder grouped;
  grouped.start.assign(folders.size() + 1, 0);
  for (std::uint32_t f : queued.folder_of_path)
    if (f != QueuedPaths::kNoFolder) ++grouped.start[f + 1];
  for (std::size_t f = 0; f < folders.size(); ++f) grouped.start[f + 1] += grouped.start[f];
  grouped.named.resize(grouped.start.back());
  std::vector<std::uint32_t> fill(grouped.start.begin(), grouped.start.end() - 1);
  for (std::uint32_t n = 0; n < queued.paths.size(); ++n) {
    const std::uint32_t f = queued.folder_of_path[n];
    if (f == QueuedPaths::kNoFolder) {
      reached[n] = file_reachable(*queued.text_of_path[n]);
      continue;
    }
    const std::string_view p = queued.paths.view(n);
    grouped.named[fill[f]++] = PathsByFolder::Named{p.substr(folders.view(f).size() + (folders.view(f) != "/")), n};
  }
  return grouped;
}

constexpr std::size_t kListFrom = 8;  // fewer paths in a folder are looked up one by one

// Whether the folder lists each of `names` (sorted by name), by the name's
// place: a link counts once its target is reached, a name of unknown type
// once it is looked up. The listing stops after about twice as many names as
// it looks for.
std::vector<unsigned char> names_listed(const std::string& folder, std::span<const PathsByFolder::Named> names) {
  using Named = PathsByFolder::Named;
  const std::size_t count = names.size();
  std::vector<unsigned char> listed(count, 0);
  std::size_t budget = 2 * count + kListFrom, found = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return listed;
  for (const dirent* e; found < count && budget > 0 && (e = ::readdir(dir)) != nullptr; --budget) {
    const std::string_view name(e->d_name);
    const auto wanted =
        std::lower_bound(names.begin(), names.end(), name, [](const Named& a, std::string_view b) { return a.name < b; });
    if (wanted == names.end() || wanted->name != name || listed[static_cast<std::size_t>(wanted - names.begin())])
      continue;
    // A link is followed; a name of unknown type is looked up.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
    }
    listed[static_cast<std::size_t>(wanted - names.begin())] = 1;
    ++found;
  }
  ::closedir(dir);
  return listed;
}

// The paths of one folder, into `reached`: listed once when it holds enough
// of them, each path it did not list looked up on its own.
void check_folder(const QueuedPaths& queued, std::uint32_t f, std::span<PathsByFolder::Named> names,
                  std::vector<unsigned char>& reached) {
  std::vector<unsigned char> listed;
  if (names.size() >= kListFrom) {
    std::sort(names.begin(), names.end(),
              [](const PathsByFolder::Named& a, const PathsByFolder::Named& b) { return a.name < b.name; });
    listed = names_listed(std::string(queued.folders.view(f)), names);
  } else {
    listed.assign(names.size(), 0);
  }
  // The folder is trusted once the first path it listed is reached through it.
  std::optional<bool> searchable;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::uint32_t n = names[k].path;
    const std::string& path = *queued.text_of_path[n];
    if (!listed[k]) {
      reached[n] = file_reachable(path);
    } else if (!searchable) {
      searchable = file_reachable(path);
      reached[n] = *searchable;
    } else {
      reached[n] = *searchable || file_reachable(path);
    }
  }
}

// Calls check(f) for every folder f, on a few threads at once: the look-ups
// and listings wait on the file system, one after another on one thread (a
// tenth of a long queue's restore, which the first answer waits for). Each
// folder is checked once, by one thread.
template <class Check>
void check_folders_on_threads(std::size_t folder_count, std::size_t path_count, const Check& check) {
  std::atomic<std::size_t> next{0};
  const auto check_folders = [&] {
    for (std::size_t f; (f = next.fetch_add(1)) < folder_count;) check(static_cast<std::uint32_t>(f));
  };
  const std::size_t helpers_wanted = std::min<std::size_t>({kCheckingThreads - 1, std::thread::hardware_concurrency(),
                                                            path_count / kEntriesPerThread,
                                                            folder_count > 0 ? folder_count - 1 : 0});
  std::vector<std::thread> helpers;
  try {
    for (std::size_t n = 0; n < helpers_wanted; ++n) helpers.emplace_back(check_folders);
  } catch (const std::system_error&) {
    // The system refused a thread: the folders it would have checked are checked here.
  }
  check_folders();
  for (auto& t : helpers) t.join();
}

// Whether the file of each entry can still be reached: whether the file system
// reports its metadata. Entries that name one path share one answer. A folder
// that holds many of the paths is listed once instead of a look-up each: a
// name it lists (as anything but a link, whose target is looked up) is reached
// once one of them has been reached through the folder's path, which proves
// the folder can be searched. The listing stops after about twice as many
// names as it looks for, so a large folder costs no more than the look-ups
// would; every path it did not list is looked up on its own.
std::vector<unsigned char> files_reachable(const QueuedPaths& queued) {
  std::vector<unsigned char> reached(queued.paths.size(), 0);
  PathsByFolder grouped = group_by_folder(queued, reached);
  // Each thread writes the paths of its own folders only.
  check_folders_on_threads(queued.folders.size(), queued.paths.size(),
                           [&](std::uint32_t f) { check_folder(queued, f, grouped.of(f), reached); });
  std::vector<unsigned char> reachable(queued.path_of_entry.size());
  for (std::size_t i = 0; i < reachable.size(); ++i) reachable[i] = reached[queued.path_of_entry[i]];
  return reachable;
}

std::size_t restore_locked() {
  // A queue held for this read is let go however it ends (below, before the
  // snapshot is written again, which reads the queue).
  struct LetGo {
    ~LetGo() { let_go_queue(); }
  } let_go;
  const fs::path path = pending_downloads_path();
  if (std::error_code missing; fs::symlink_status(path, missing).type() == fs::file_type::not_found) {
    g_saved = SavedQueue::read;  // an empty queue is no file
    fs::remove(fetched_list_path(), missing);  // a list there belongs to no snapshot
    return 0;
  }
  std::error_code unreadable;
  const bool had_list = fs::exists(fetched_list_path(), unreadable);
  auto restored = read_saved_queue_tries(path);
  if (!restored && !restored.error().unparsable) {
    // Nothing is wrong with the file: it stays as it is, and nothing is
    // written over it before it has been read.
    say_warn("The saved outgoing queue " + path.string() + " could not be read (" + restored.error().why +
             "); it is kept as it is and read again before the queue is next saved");
    return 0;
  }
  if (!restored) {
    g_saved = set_aside_unreadable(path, restored.error().why) ? SavedQueue::read : SavedQueue::stuck;
    return 0;
  }
  g_saved = SavedQueue::read;
  RestoredQueue& queue = *restored;
  const std::vector<unsigned char> reachable = files_reachable(queue.paths);  // gone or out of reach: not restored
  std::size_t kept = 0;
  std::uint64_t largest_seq = 0;
  for (std::size_t i = 0; i < reachable.size(); ++i) {
    if (!reachable[i]) {
      if (queue.id_of_entry[i]) queue.table.erase(std::string(*queue.id_of_entry[i]));
      continue;
    }
    largest_seq = std::max(largest_seq, queue.seq_of_entry[i]);
    ++kept;
  }
  // A later entry of the same id replaces the earlier one.
  for (auto& [entry, node] : queue.later) {
    if (!reachable[entry]) continue;
    if (auto placed = queue.table.insert(std::move(node)); !placed.inserted)
      placed.position->second = std::move(placed.node.mapped());
  }
  PENDING_DOWNLOADS.update([&](auto& pending) {
    if (pending.empty()) {
      pending.swap(queue.table);  // the table as it was filled, not a move of each entry
      return;
    }
    pending.reserve(pending.size() + queue.table.size());
    while (!queue.table.empty()) {
      // A restored entry replaces one of its id queued meanwhile.
      if (auto placed = pending.insert(queue.table.extract(queue.table.begin())); !placed.inserted)
        placed.position->second = std::move(placed.node.mapped());
    }
  });
  std::uint64_t current = NEXT_QUEUE_SEQ.load();
  while (largest_seq >= current && !NEXT_QUEUE_SEQ.compare_exchange_weak(current, largest_seq + 1)) {
  }
  let_go_queue();  // the saved queue is whole in the table
  if (kept > 0) out_line("♻️ restored " + std::to_string(kept) + " pending PC->iOS transfer(s) from disk");
  if (had_list) (void)save_locked();  // back to the plain file
  return kept;
}

// The save lock, with the saved queue read first when nothing has read it yet:
// a save that comes before the restore then adds to the saved queue instead of
// replacing it. True when this read it.
std::pair<std::unique_lock<std::mutex>, bool> lock_restored() {
  std::unique_lock lock(save_mutex());
  const bool restoring = g_saved == SavedQueue::unread;
  if (restoring) (void)restore_locked();
  return {std::move(lock), restoring};
}

std::expected<void, std::string> save_restored_locked() {
  if (g_saved != SavedQueue::read)
    return std::unexpected(std::string("the saved queue could not be read and is kept as it is"));
  return save_locked();
}

}  // namespace

fs::path fetched_list_path() { return pending_downloads_path().parent_path() / "pending_downloads.done"; }

fs::path pending_downloads_path() {
  auto base = platform::local_app_data_dir();
  if (!base) base = platform::temp_dir();
  if (!base) base = fs::path(".");
  return *base / "Harborlume" / "pending_downloads.json";
}

std::expected<void, std::string> save_pending_transfers() {
  const auto held = lock_restored();
  return save_restored_locked();
}

std::expected<void, std::string> save_pending_transfers_or_warn() {
  auto saved = save_pending_transfers();
  if (!saved) say_warn("The outgoing queue could not be saved: " + saved.error());
  return saved;
}

std::expected<void, std::string> save_after_removal(const std::string& transfer_id) {
  std::expected<void, std::string> saved;
  {
    auto [lock, restored_now] = lock_restored();
    // Read back just now: it left the queue before the saved queue was read.
    if (restored_now) finish_download(transfer_id);
    const std::size_t queued = PENDING_DOWNLOADS.read([](const auto& pending) { return pending.size(); });
    const bool due = queued == 0 || g_fetched_lines + 1 > std::max<std::size_t>(16, queued / 4);
    if (!due && g_saved == SavedQueue::read && std::filesystem::exists(pending_downloads_path())) {
      const std::string line = nlohmann::json(transfer_id).dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace) + "\n";
      if (platform::append_file_synced(fetched_list_path(), line)) {
        ++g_fetched_lines;
        return {};
      }
    }
    saved = save_restored_locked();
  }
  if (!saved) say_warn("The outgoing queue could not be saved: " + saved.error());
  return saved;
}

std::size_t restore_pending_transfers() {
  std::lock_guard lock(save_mutex());
  return restore_locked();
}

std::thread start_restoring_pending_transfers() {
  hold_queue_for_restore();
  const auto restore = [] {
    (void)lock_restored();  // read here, unless a save that came first has read it
    let_go_queue();
  };
  try {
    return std::thread(restore);
  } catch (const std::system_error&) {
    // The system refused a thread: the start waits for the read instead.
    restore();
    return {};
  }
}

void forget_restore_for_testing() {
  std::lock_guard lock(save_mutex());
  g_saved = SavedQueue::unread;
}

void fail_queue_reads_for_testing(int n) { g_failing_reads.store(n); }

}  // namespace hl::transfer_tables
