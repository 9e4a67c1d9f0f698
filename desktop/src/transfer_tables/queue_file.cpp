/*
 * Keeps the queue of outgoing transfers on disk and brings it back into the pending table. A save
 * writes the whole queue as it stands, or removes the file when the queue is empty. A restore
 * drops entries whose file cannot be found and moves the sequence counter past those it kept.
 */
#include "transfer_tables/queue_file.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "transfer_tables/outgoing.hpp"

namespace hl::transfer {
namespace fs = std::filesystem;
namespace {

// One save at a time; each takes its snapshot once it holds this.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

fs::path pending_downloads_path() {
  auto base = platform::local_app_data_dir();
  if (!base) base = platform::temp_dir();
  if (!base) base = fs::path(".");
  return *base / "Harborlume" / "pending_downloads.json";
}

std::expected<void, std::string> save_pending_transfers() {
  // Locked before the snapshot is taken; otherwise a slower save could write an older queue over a
  // newer one.
  std::lock_guard lock(save_mutex());
  const std::vector<PendingDownload> entries = queue_entries();
  const fs::path path = pending_downloads_path();
  if (entries.empty()) {
    std::error_code ec;
    // A file that is already missing sets no error, so saving an empty queue twice succeeds.
    fs::remove(path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  auto text = try_write_compact(entries);
  if (!text) return std::unexpected(text.error());
  (void)platform::make_dirs(path.parent_path());
  return platform::write_file_atomic(path, *text);
}

std::expected<void, std::string> save_pending_transfers_or_warn() {
  auto saved = save_pending_transfers();
  if (!saved) say_warn("The outgoing queue could not be saved: " + saved.error());
  return saved;
}

std::size_t restore_pending_transfers() {
  auto bytes = platform::read_file(pending_downloads_path());
  // A missing, unreadable or malformed file restores nothing and is not reported.
  if (!bytes) return 0;
  auto entries = read_record<std::vector<PendingDownload>>(to_string(*bytes));
  if (!entries) return 0;
  std::size_t kept = 0;
  std::uint64_t largest_seq = 0;
  PENDING_DOWNLOADS.update([&](auto& pending) {
    for (auto& d : *entries) {
      std::error_code ec;
      const auto st = fs::status(d.file_path, ec);
      if (ec || st.type() == fs::file_type::not_found) continue;  // gone or out of reach
      largest_seq = std::max(largest_seq, d.seq);
      // Copied first, because the entry is moved into the table on the next line.
      std::string id = d.transfer_id;
      pending[id] = std::move(d);
      ++kept;
    }
  });
  std::uint64_t current = NEXT_QUEUE_SEQ.load();
  // Only ever raises the counter: with 7 as the largest restored, 3 becomes 8 and 9 stays. A
  // failed exchange reloads current, so a number taken meanwhile is respected.
  while (largest_seq >= current && !NEXT_QUEUE_SEQ.compare_exchange_weak(current, largest_seq + 1)) {
  }
  if (kept > 0) out_line("♻️ restored " + std::to_string(kept) + " pending PC->iOS transfer(s) from disk");
  return kept;
}

}  // namespace hl::transfer
