/*
 * Holds the uploads being received, keyed by transfer id, and decides which may start and which
 * chunk of bytes a writer may take. An entry is changed by putting a modified copy in its place
 * under the table's lock. A chunk is first claimed, then written by the caller, and finish_claims
 * moves it from the claimed to the received ranges. Registration and the removal of leftover temp
 * files share a second mutex, which is taken before the table's lock.
 */
#include "transfer_tables/incoming.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::transfer {

std::filesystem::path stream_temp_dir() {
  auto base = platform::roaming_app_data_dir();
  std::error_code ec;
  // Without an app data folder the current directory serves as base. A failure to create the
  // folder is ignored, so the path returned may not exist.
  std::filesystem::path dir = (base ? *base : std::filesystem::current_path(ec)) / "Harborlume" / "temp";
  (void)platform::make_dirs(dir);
  return dir;
}

std::optional<IncomingStream> find_incoming(const std::string& transfer_id) {
  return INCOMING_STREAMS.read([&](const auto& table) -> std::optional<IncomingStream> {
    auto it = table.find(transfer_id);
    // An empty slot counts as no entry, here and in the other lookups.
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

// Puts a changed copy of the entry in place and gives what `change` returned;
// none when the entry is gone.
template <class Change>
auto change_entry(const std::string& transfer_id, Change change) {
  return INCOMING_STREAMS.update([&](auto& table) {
    using Result = decltype(change(std::declval<IncomingStream&>()));
    auto it = table.find(transfer_id);
    if (it == table.end() || !it->second) return std::optional<Result>();
    // The change is made on a copy, so whoever still holds the old pointer keeps an unchanged
    // entry, and a change that throws leaves the table's entry as it was.
    auto next = std::make_shared<IncomingStream>(*it->second);
    std::optional<Result> result = change(*next);
    it->second = std::move(next);
    return result;
  });
}

}  // namespace

// Replaces an entry of the same id and checks no limits, unlike put_incoming_if_absent.
void put_incoming(const std::string& transfer_id, IncomingStream stream) {
  auto entry = std::make_shared<IncomingStream>(std::move(stream));
  std::lock_guard lock(temp_files_mutex());
  INCOMING_STREAMS.update([&](auto& table) { table[transfer_id] = std::move(entry); });
}

PutOutcome put_incoming_if_absent(const std::string& transfer_id, IncomingStream stream, const UploadLimits& limits) {
  // Read here because the stream is moved from on the next line.
  const std::uint64_t size = stream.total_size;
  auto entry = std::make_shared<IncomingStream>(std::move(stream));
  std::lock_guard lock(temp_files_mutex());
  // Looking for the entry, counting the others and inserting are one update, so two uploads
  // starting together cannot both take the last free place.
  return INCOMING_STREAMS.update([&](auto& table) {
    auto it = table.find(transfer_id);
    if (it != table.end() && it->second) return PutOutcome{PutIncoming::present};
    PutOutcome out;
    for (const auto& [other, held] : table) {
      if (!held || other == transfer_id) continue;
      ++out.others_open;
      // Every byte not yet arrived, however much of the file already has.
      const std::uint64_t got = received_byte_count(held->received_ranges);
      // Unsigned, so an entry that has received its full size or more must count as 0 instead of
      // wrapping.
      out.others_outstanding += held->total_size > got ? held->total_size - got : 0;
    }
    if (out.others_open >= limits.max_open) {
      out.result = PutIncoming::too_many_open;
    } else if (size > 0 && out.others_outstanding > 0 &&
               (size > limits.max_outstanding || out.others_outstanding > limits.max_outstanding - size)) {
      // An upload with nothing else outstanding passes however large it is. Otherwise its size is
      // subtracted from the limit, after checking that it fits, so that no sum can overflow. With
      // a limit of 100 and 70 outstanding, a size of 30 passes and 40 is refused.
      out.result = PutIncoming::over_outstanding;
    } else {
      table[transfer_id] = std::move(entry);
    }
    return out;
  });
}

void set_incoming_history_id(const std::string& transfer_id, const std::string& history_id) {
  (void)change_entry(transfer_id, [&](IncomingStream& s) {
    s.history_id = history_id;
    return true;
  });
}

bool remove_unowned_temp_file(const std::filesystem::path& path,
                              const std::function<void(const std::filesystem::path&)>& remove) {
  // Held over both the check and the removal; otherwise an upload could register this path in
  // between and lose its file. The remove callback must not register an upload, as that would lock
  // the same mutex again.
  std::lock_guard lock(temp_files_mutex());
  if (temp_path_in_use(path, std::string())) return false;
  remove(path);
  return true;
}

std::optional<IncomingStream> take_incoming(const std::string& transfer_id) {
  // Found and erased in one update, so of two callers taking the same transfer only one gets it.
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
    // Relies on the sorted order: no later range can begin before the end asked for.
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
    // The first byte of this range not yet kept or dropped. The taken ranges must come in
    // ascending order, since one that ends before this point is skipped. [0,100) without [20,30)
    // and [50,60) leaves [0,20), [30,50) and [60,100).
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

// Marks bytes as received without a claim; false when the transfer is gone.
bool record_received_range(const std::string& transfer_id, std::uint64_t start, std::uint64_t end) {
  return change_entry(transfer_id, [&](IncomingStream& s) {
           add_received_range(s.received_ranges, start, end);
           return true;
         })
      .has_value();
}

ChunkClaim claim_chunk(const std::string& transfer_id, std::uint64_t start, std::uint64_t end) {
  auto outcome = change_entry(transfer_id, [&](IncomingStream& s) {
    // Checked and claimed in one change, so two writers cannot both claim the same bytes. With
    // [0,100) received, a chunk [0,50) is taken, [50,150) overlaps and [100,200) is claimed.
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
  return change_entry(transfer_id, [&](IncomingStream& s) {
           // Every claim is released, also those not written, so bytes whose write failed can be
           // claimed again. The written ones become received in the same change, so no other claim
           // can slip in between.
           s.being_written = without(s.being_written, claimed);
           for (const auto& r : written) add_received_range(s.received_ranges, r.start, r.end);
           return true;
         })
      .has_value();
}

bool temp_path_in_use(const std::filesystem::path& temp_path, const std::string& transfer_id) {
  return INCOMING_STREAMS.read([&](const auto& table) {
    // Paths are compared as they are spelled, not by the file they lead to.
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
}

}  // namespace hl::transfer
