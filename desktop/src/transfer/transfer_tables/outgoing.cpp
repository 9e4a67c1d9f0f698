/*
 * Runs the outgoing queue over four tables keyed by transfer id: the queued entries, the bytes
 * served, the paused ids and the cancelled ids. Functions that touch the queue itself first pass
 * through one shared hold, which keeps them back while the saved queue is restored; those that
 * touch only the other tables go straight ahead. Apart from the snapshot, a step over several
 * tables locks them one after another, so other threads can see the state in between, and the
 * order of its updates matters.
 */
#include "transfer/transfer_tables/outgoing.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lib/globals.hpp"

namespace hl::transfer_tables {
namespace {

// Transfers cancelled or given up: a range being served for one stops.
Global<std::unordered_set<std::string>> CANCELLED_OUTGOING;

// The hold of the queue for a restore: `held` is read without the mutex on
// every call, which only a waiter takes.
struct QueueHold {
  std::atomic<bool> held{false};
  std::mutex mutex;
  std::condition_variable let_go;
};
// Built on the first call, which C++ makes thread-safe, so it is ready however early a caller
// comes.
QueueHold& queue_hold() {
  static QueueHold hold;
  return hold;
}

}  // namespace

void hold_queue_for_restore() {
  QueueHold& h = queue_hold();
  std::lock_guard lock(h.mutex);
  h.held.store(true);
}

void let_go_queue() {
  QueueHold& h = queue_hold();
  if (!h.held.load()) return;
  {
    // The flag changes under the mutex so that a waiter which has just seen it set, but is not
    // asleep yet, cannot miss the notification below.
    std::lock_guard lock(h.mutex);
    h.held.store(false);
  }
  h.let_go.notify_all();
}

void wait_while_queue_held() {
  QueueHold& h = queue_hold();
  if (!h.held.load()) return;
  std::unique_lock lock(h.mutex);
  h.let_go.wait(lock, [&] { return !h.held.load(); });
}

std::vector<QueuedEntry> queue_snapshot() {
  // Waits before any table lock is taken: waiting inside the read would keep the restore from
  // filling the table, and the hold would never end.
  wait_while_queue_held();
  return PENDING_DOWNLOADS.read([](const auto& pending) {
    return OUTGOING_PROGRESS.read([&](const auto& progress) {
      return PAUSED_OUTGOING.read([&](const auto& paused) {
        std::vector<QueuedEntry> out;
        out.reserve(pending.size());
        for (const auto& [id, d] : pending) {
          auto it = progress.find(id);
          out.push_back({d, it == progress.end() ? 0 : it->second, paused.contains(id)});
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const QueuedEntry& a, const QueuedEntry& b) { return a.download.seq < b.download.seq; });
        return out;
      });
    });
  });
}

std::vector<PendingDownload> queue_entries() {
  wait_while_queue_held();
  return PENDING_DOWNLOADS.read([](const auto& pending) {
    std::vector<PendingDownload> out;
    out.reserve(pending.size());
    for (const auto& [id, d] : pending) out.push_back(d);
    return out;
  });
}

std::optional<std::filesystem::path> queued_file(const std::string& transfer_id) {
  wait_while_queue_held();
  return PENDING_DOWNLOADS.read([&](const auto& pending) -> std::optional<std::filesystem::path> {
    auto it = pending.find(transfer_id);
    if (it == pending.end()) return std::nullopt;
    return it->second.file_path;
  });
}

// Blocks while the queue is held, so the thread that is to let the queue go must not add its
// restored entries through here.
void enqueue(PendingDownload download) {
  wait_while_queue_held();
  std::string id = download.transfer_id;
  PENDING_DOWNLOADS.update([&](auto& pending) { pending[id] = std::move(download); });
}

void set_queued_history_id(const std::string& transfer_id, const std::string& history_id) {
  wait_while_queue_held();
  PENDING_DOWNLOADS.update([&](auto& pending) {
    auto it = pending.find(transfer_id);
    if (it != pending.end()) it->second.history_id = history_id;
  });
}

bool is_paused(const std::string& transfer_id) {
  return PAUSED_OUTGOING.read([&](const auto& s) { return s.contains(transfer_id); });
}

bool is_cancelled(const std::string& transfer_id) {
  return CANCELLED_OUTGOING.read([&](const auto& s) { return s.contains(transfer_id); });
}

void add_served(const std::string& transfer_id, ByteOffset /*at*/, ByteLength length) {
  OUTGOING_PROGRESS.update([&](auto& progress) {
    std::uint64_t& served = progress[transfer_id];
    // Stops at the maximum instead of wrapping: with 5 left below UINT64_MAX, a length of 10 adds
    // 5.
    served += std::min(value(length), UINT64_MAX - served);
  });
}

void pause_outgoing(const std::string& transfer_id) {
  PAUSED_OUTGOING.update([&](auto& s) { s.insert(transfer_id); });
  OUTGOING_PROGRESS.update([&](auto& progress) { progress[transfer_id] = 0; });
}

void resume_outgoing(const std::string& transfer_id) {
  PAUSED_OUTGOING.update([&](auto& s) { s.erase(transfer_id); });
}

void cancel_outgoing(const std::string& transfer_id) {
  wait_while_queue_held();
  // Cancelled first, so that a range being served stops before the entry goes.
  CANCELLED_OUTGOING.update([&](auto& s) { s.insert(transfer_id); });
  PAUSED_OUTGOING.update([&](auto& s) { s.erase(transfer_id); });
  PENDING_DOWNLOADS.update([&](auto& pending) { pending.erase(transfer_id); });
}

void reorder_outgoing(const std::vector<std::string>& order) {
  wait_while_queue_held();
  PENDING_DOWNLOADS.update([&](auto& pending) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto it = pending.find(order[i]);
      // With A, B, C at 0, 1, 2, the order {C, A} gives C 0 and A 1 while B stays at 1; the
      // snapshot then lists the tied A and B in table order.
      if (it != pending.end()) it->second.seq = i;
    }
  });
}

std::optional<PendingDownload> finish_download(const std::string& transfer_id) {
  wait_while_queue_held();
  std::optional<PendingDownload> taken;
  PENDING_DOWNLOADS.update([&](auto& pending) {
    // The node is empty when the id is not queued. Of two callers finishing the same transfer,
    // only one gets the entry.
    if (auto node = pending.extract(transfer_id)) taken = std::move(node.mapped());
  });
  // Progress goes after the entry: a snapshot starts from the queue, so it cannot show a finished
  // transfer with its served bytes back at 0.
  OUTGOING_PROGRESS.update([&](auto& progress) { progress.erase(transfer_id); });
  CANCELLED_OUTGOING.update([&](auto& s) { s.erase(transfer_id); });
  PAUSED_OUTGOING.update([&](auto& s) { s.erase(transfer_id); });
  return taken;
}

void give_up_outgoing(const std::string& transfer_id) {
  wait_while_queue_held();
  PENDING_DOWNLOADS.update([&](auto& pending) { pending.erase(transfer_id); });
  OUTGOING_PROGRESS.update([&](auto& progress) { progress.erase(transfer_id); });
  // The mark outlives the entry, and finish_download for the same id clears it.
  CANCELLED_OUTGOING.update([&](auto& s) { s.insert(transfer_id); });
  PAUSED_OUTGOING.update([&](auto& s) { s.erase(transfer_id); });
}

// Leaves the queue's hold as it is.
void clear_outgoing_for_testing() {
  PENDING_DOWNLOADS.update([](auto& t) { t.clear(); });
  OUTGOING_PROGRESS.update([](auto& t) { t.clear(); });
  PAUSED_OUTGOING.update([](auto& t) { t.clear(); });
  CANCELLED_OUTGOING.update([](auto& t) { t.clear(); });
}

}  // namespace hl::transfer_tables
