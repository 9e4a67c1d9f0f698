#include "transfer_tables/incoming.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::transfer {

std::filesystem::path stream_temp_dir() {
  auto base = platform::roaming_app_data_dir();
  std::error_code ec;
  std::filesystem::path dir = (base ? *base : std::filesystem::current_path(ec)) / "Harborlume" / "temp";
  (void)platform::make_dirs(dir);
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

void put_incoming(const std::string& transfer_id, IncomingStream stream) {
  auto entry = std::make_shared<IncomingStream>(std::move(stream));
  std::lock_guard lock(temp_files_mutex());
  INCOMING_STREAMS.update([&](auto& table) { table[transfer_id] = std::move(entry); });
}

PutOutcome put_incoming_if_absent(const std::string& transfer_id, IncomingStream stream, const UploadLimits& limits) {
  const std::uint64_t size = stream.total_size;
  auto entry = std::make_shared<IncomingStream>(std::move(stream));
  std::lock_guard lock(temp_files_mutex());
  return INCOMING_STREAMS.update([&](auto& table) {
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
}

void set_incoming_history_id(const std::string& transfer_id, const std::string& history_id) {
  INCOMING_STREAMS.update([&](auto& table) {
    auto it = table.find(transfer_id);
    if (it == table.end() || !it->second) return;
    auto next = std::make_shared<IncomingStream>(*it->second);
    next->history_id = history_id;
    it->second = std::move(next);
  });
}

bool remove_unowned_temp_file(const std::filesystem::path& path,
                              const std::function<void(const std::filesystem::path&)>& remove) {
  std::lock_guard lock(temp_files_mutex());
  if (temp_path_in_use(path, std::string())) return false;
  remove(path);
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

bool record_received_range(const std::string& transfer_id, std::uint64_t start, std::uint64_t end) {
  return INCOMING_STREAMS.update([&](auto& table) {
    auto it = table.find(transfer_id);
    if (it == table.end() || !it->second) return false;
    auto next = std::make_shared<IncomingStream>(*it->second);
    add_received_range(next->received_ranges, start, end);
    it->second = std::move(next);
    return true;
  });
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
}

}  // namespace hl::transfer
