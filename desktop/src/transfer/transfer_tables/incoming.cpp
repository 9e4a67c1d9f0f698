#include "transfer/transfer_tables/incoming.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/global.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::transfer_tables {
namespace {

// Phone-to-PC transfers in progress, by transfer id.
Global<std::unordered_map<std::string, std::shared_ptr<IncomingStream>>> INCOMING_STREAMS;

}  // namespace

std::filesystem::path stream_temp_dir() {
  auto base = platform::roaming_app_data_dir();
  std::error_code ec;
  std::filesystem::path dir = (base ? *base : std::filesystem::current_path(ec)) / "Harborlume" / "temp";
  // The parts of files on their way in: the user's only, whatever the umask.
  (void)platform::make_private_dirs(dir);
  return dir;
}

std::optional<IncomingStream> find_incoming(const std::string& transfer_id) {
  return INCOMING_STREAMS.read([&](const auto& table) -> std::optional<IncomingStream> {
    auto it = table.find(transfer_id);
    if (it == table.end() || !it->second) return std::nullopt;
    return *it->second;
  });
}

namespace {

// Held while an upload is registered and while the sweep checks and removes
// one leftover file; never while the table's lock is wanted by anything slow.
std::mutex& temp_files_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

struct UploadTurn::Lane {
  std::mutex mutex;
  std::condition_variable free;
  bool held = false;                        // guarded by mutex
  std::vector<std::function<void()>> posted;  // steps for the holder to run; guarded by mutex
  std::size_t wanted = 0;                   // holders, waiters and posters; guarded by Turns::mutex
  bool completing = false;                  // a complete holds or awaits the turn; guarded by Turns::mutex
};

namespace {

// The uploads whose turn is held or awaited, each with the number of its
// holders and waiters; an upload nobody wants leaves the table.
struct Turns {
  std::mutex mutex;  // guards the table; never held while a turn is awaited
  std::unordered_map<std::string, std::shared_ptr<UploadTurn::Lane>> lanes;
};

Turns& turns() {
  static Turns* t = new Turns;  // kept for the life of the process, as the threads that take turns
  return *t;
}

// The completions remembered, oldest first; guarded by its mutex.
struct Completions {
  std::mutex mutex;
  std::deque<std::pair<std::string, CompletedUpload>> recent;
};

Completions& completions() {
  static Completions* c = new Completions;
  return *c;
}

void forget_completed(const std::string& transfer_id) {
  Completions& c = completions();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.recent, [&](const auto& done) { return done.first == transfer_id; });
}

// Puts a changed copy of the entry in place and gives what `change` returned;
// none when the entry is gone.
template <class Change>
auto change_entry(const std::string& transfer_id, Change change) {
  return INCOMING_STREAMS.update([&](auto& table) {
    using Result = decltype(change(std::declval<IncomingStream&>()));
    auto it = table.find(transfer_id);
    if (it == table.end() || !it->second) return std::optional<Result>();
    auto next = std::make_shared<IncomingStream>(*it->second);
    std::optional<Result> result = change(*next);
    it->second = std::move(next);
    return result;
  });
}

// Under Turns::mutex: the upload's lane, wanted once more.
std::shared_ptr<UploadTurn::Lane> want_lane(Turns& t, const std::string& transfer_id) {
  auto& lane = t.lanes[transfer_id];
  if (!lane) lane = std::make_shared<UploadTurn::Lane>();
  ++lane->wanted;
  return lane;
}

std::shared_ptr<UploadTurn::Lane> want_lane(const std::string& transfer_id) {
  Turns& t = turns();
  std::lock_guard lock(t.mutex);
  return want_lane(t, transfer_id);
}

void unwant_lane(const std::string& transfer_id, const std::shared_ptr<UploadTurn::Lane>& lane) {
  Turns& t = turns();
  std::lock_guard lock(t.mutex);
  if (--lane->wanted == 0) t.lanes.erase(transfer_id);
}

// The holder gives the turn up: the steps posted meanwhile run first, still
// in the turn.
void give_turn_up(UploadTurn::Lane& lane) {
  for (;;) {
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard lock(lane.mutex);
      steps.swap(lane.posted);
      if (steps.empty()) {
        lane.held = false;
        break;
      }
    }
    for (auto& step : steps) step();
  }
  lane.free.notify_one();
}

}  // namespace

UploadTurn::UploadTurn(const std::string& transfer_id) : UploadTurn(transfer_id, want_lane(transfer_id), false) {}

UploadTurn::UploadTurn(std::string transfer_id, std::shared_ptr<Lane> lane, bool complete)
    : transfer_id_(std::move(transfer_id)), lane_(std::move(lane)), complete_(complete) {
  std::unique_lock lock(lane_->mutex);
  lane_->free.wait(lock, [&] { return !lane_->held; });
  lane_->held = true;
}

std::unique_ptr<UploadTurn> UploadTurn::for_complete(const std::string& transfer_id) {
  std::shared_ptr<Lane> lane;
  {
    Turns& t = turns();
    std::lock_guard lock(t.mutex);
    if (auto known = t.lanes.find(transfer_id); known != t.lanes.end() && known->second->completing) return nullptr;
    lane = want_lane(t, transfer_id);
    lane->completing = true;
  }
  return std::unique_ptr<UploadTurn>(new UploadTurn(transfer_id, std::move(lane), true));
}

void UploadTurn::post(const std::string& transfer_id, std::function<void()> step) {
  const std::shared_ptr<Lane> lane = want_lane(transfer_id);
  bool taken = false;
  {
    std::lock_guard lock(lane->mutex);
    if (lane->held)
      lane->posted.push_back(std::move(step));  // the holder wants the lane until it has run it
    else
      taken = lane->held = true;
  }
  if (taken) {
    step();
    give_turn_up(*lane);
  }
  unwant_lane(transfer_id, lane);
}

UploadTurn::~UploadTurn() {
  if (complete_) {
    // A complete asked from now on waits for this one's end, and then has its answer.
    std::lock_guard lock(turns().mutex);
    lane_->completing = false;
  }
  give_turn_up(*lane_);
  unwant_lane(transfer_id_, lane_);
}

void finish_incoming(const std::string& transfer_id, CompletedUpload completed) {
  {
    Completions& c = completions();
    std::lock_guard lock(c.mutex);
    std::erase_if(c.recent, [&](const auto& done) { return done.first == transfer_id; });
    c.recent.emplace_back(transfer_id, std::move(completed));
    if (c.recent.size() > kRememberedCompletions) c.recent.pop_front();
  }
  (void)take_incoming(transfer_id);
}

std::optional<CompletedUpload> find_completed(const std::string& transfer_id) {
  Completions& c = completions();
  std::lock_guard lock(c.mutex);
  for (const auto& [id, done] : c.recent)
    if (id == transfer_id) return done;
  return std::nullopt;
}

void put_incoming(const std::string& transfer_id, IncomingStream stream) {
  forget_completed(transfer_id);
  auto entry = std::make_shared<IncomingStream>(std::move(stream));
  std::lock_guard lock(temp_files_mutex());
  INCOMING_STREAMS.update([&](auto& table) { table[transfer_id] = std::move(entry); });
}

PutOutcome put_incoming_if_absent(const std::string& transfer_id, IncomingStream stream, const UploadLimits& limits) {
  const std::uint64_t size = stream.total_size;
  auto entry = std::make_shared<IncomingStream>(std::move(stream));
  std::lock_guard lock(temp_files_mutex());
  const PutOutcome put = INCOMING_STREAMS.update([&](auto& table) {
    auto it = table.find(transfer_id);
    if (it != table.end() && it->second) return PutOutcome{PutIncoming::present};
    PutOutcome out;
    for (const auto& [other, held] : table) {
      if (!held || other == transfer_id) continue;
      ++out.others_open;
      // Every byte not yet arrived, however much of the file already has.
      const std::uint64_t got = received_byte_count(held->received_ranges);
      out.others_outstanding += held->total_size > got ? held->total_size - got : 0;
    }
    if (out.others_open >= limits.max_open) {
      out.result = PutIncoming::too_many_open;
    } else if (size > 0 && out.others_outstanding > 0 &&
               (size > limits.max_outstanding || out.others_outstanding > limits.max_outstanding - size)) {
      out.result = PutIncoming::over_outstanding;
    } else {
      table[transfer_id] = std::move(entry);
    }
    return out;
  });
  if (put.result == PutIncoming::added) forget_completed(transfer_id);
  return put;
}

void set_incoming_history_id(const std::string& transfer_id, const std::string& history_id) {
  UploadTurn::post(transfer_id, [transfer_id, history_id] {
    (void)change_entry(transfer_id, [&](IncomingStream& s) {
      s.history_id = history_id;
      return true;
    });
  });
}

bool remove_unowned_temp_file(const std::filesystem::path& path) {
  std::lock_guard lock(temp_files_mutex());
  if (temp_path_in_use(path, std::string())) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return true;
}

std::optional<IncomingStream> take_incoming(const std::string& transfer_id) {
  auto taken = INCOMING_STREAMS.update([&](auto& table) -> std::shared_ptr<IncomingStream> {
    auto it = table.find(transfer_id);
    if (it == table.end()) return nullptr;
    auto entry = std::move(it->second);
    table.erase(it);
    return entry;
  });
  if (!taken) return std::nullopt;
  return *taken;
}

namespace {

// Bytes of [start, end) that the sorted merged list holds.
std::uint64_t held_within(const RangeList& ranges, std::uint64_t start, std::uint64_t end) {
  std::uint64_t held = 0;
  for (const auto& r : ranges) {
    if (r.start >= end) break;
    const std::uint64_t s = std::max(r.start, start), e = std::min(r.end, end);
    if (s < e) held += e - s;
  }
  return held;
}

// The sorted merged list without the bytes of `taken`.
RangeList without(const RangeList& ranges, const RangeList& taken) {
  RangeList out;
  for (const auto& r : ranges) {
    std::uint64_t at = r.start;
    for (const auto& t : taken) {
      if (t.end <= at || t.start >= r.end) continue;
      if (t.start > at) out.push_back({at, t.start});
      at = std::max(at, t.end);
    }
    if (at < r.end) out.push_back({at, r.end});
  }
  return out;
}

}  // namespace

bool record_received_range(const std::string& transfer_id, std::uint64_t start, std::uint64_t end) {
  const UploadTurn turn(transfer_id);
  return change_entry(transfer_id, [&](IncomingStream& s) {
           add_received_range(s.received_ranges, start, end);
           return true;
         })
      .has_value();
}

ChunkClaim claim_chunk(const std::string& transfer_id, std::uint64_t start, std::uint64_t end) {
  const UploadTurn turn(transfer_id);
  auto outcome = change_entry(transfer_id, [&](IncomingStream& s) {
    const std::uint64_t held = held_within(s.received_ranges, start, end) + held_within(s.being_written, start, end);
    if (held == 0) {
      add_received_range(s.being_written, start, end);
      return ChunkClaim::claimed;
    }
    return held >= end - start ? ChunkClaim::taken : ChunkClaim::overlaps;
  });
  return outcome.value_or(ChunkClaim::gone);
}

bool finish_claims(const std::string& transfer_id, const RangeList& claimed, const RangeList& written) {
  const UploadTurn turn(transfer_id);
  return change_entry(transfer_id, [&](IncomingStream& s) {
           s.being_written = without(s.being_written, claimed);
           for (const auto& r : written) add_received_range(s.received_ranges, r.start, r.end);
           return true;
         })
      .has_value();
}

bool temp_path_in_use(const std::filesystem::path& temp_path, const std::string& transfer_id) {
  return INCOMING_STREAMS.read([&](const auto& table) {
    for (const auto& [id, entry] : table)
      if (id != transfer_id && entry && entry->temp_path == temp_path) return true;
    return false;
  });
}

std::vector<std::pair<std::string, IncomingStream>> incoming_entries() {
  return INCOMING_STREAMS.read([](const auto& table) {
    std::vector<std::pair<std::string, IncomingStream>> out;
    out.reserve(table.size());
    for (const auto& [id, entry] : table)
      if (entry) out.emplace_back(id, *entry);
    return out;
  });
}

void clear_incoming_for_testing() {
  INCOMING_STREAMS.update([](auto& table) { table.clear(); });
  Completions& c = completions();
  std::lock_guard lock(c.mutex);
  c.recent.clear();
}

}  // namespace hl::transfer_tables
