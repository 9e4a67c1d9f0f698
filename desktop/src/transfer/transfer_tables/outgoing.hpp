#pragma once

// The outgoing queue: PENDING_DOWNLOADS with its pause, cancel and progress
// tables. Where several tables are held together the order is
// PENDING_DOWNLOADS, OUTGOING_PROGRESS, PAUSED_OUTGOING (then TCP_DATA_PORT);
// every other operation here takes one lock at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unordered_map>
#include <unordered_set>

#include "core/global.hpp"
#include "core/records.hpp"
#include "transfer/transfer_tables/ranges.hpp"

namespace hl {

// Queued transfers the window paused.
inline Global<std::unordered_set<std::string>> PAUSED_OUTGOING;
// Bytes served per PC-to-phone transfer.
inline Global<std::unordered_map<std::string, std::uint64_t>> OUTGOING_PROGRESS;

}  // namespace hl

namespace hl::transfer_tables {

// While the saved queue is read back at start (start_restoring_pending_transfers
// in queue_file.hpp), the queue is held: each function below that reads or
// changes the queue itself first waits until it is let go, so that a request
// that comes early (a data-port header, a listing, a download_done, a new
// staging) finds the whole saved queue, never a part of it or none. The hold
// is let go once the saved queue is in the table, or its read has failed.
void hold_queue_for_restore();
void let_go_queue();
// Returns once the queue is not held (at once, but for the first moments of
// a start): for a reader of PENDING_DOWNLOADS outside this file.
void wait_while_queue_held();

// One queued entry as the listings see it.
struct QueuedEntry {
  PendingDownload download;
  std::uint64_t served = 0;  // OUTGOING_PROGRESS, 0 when none
  bool paused = false;       // in PAUSED_OUTGOING
};

// Every queued entry in ascending seq (a stable sort; equal seq in table
// order), read under the three locks held together in their order.
std::vector<QueuedEntry> queue_snapshot();

// Copies of the queue entries (one lock).
std::vector<PendingDownload> queue_entries();

// The file of a queued transfer, or none.
std::optional<std::filesystem::path> queued_file(const std::string& transfer_id);

// Puts the entry in the queue under its id (replacing one of that id).
void enqueue(PendingDownload download);

// Sets history_id of the entry when it is still queued.
void set_queued_history_id(const std::string& transfer_id, const std::string& history_id);

bool is_paused(const std::string& transfer_id);
bool is_cancelled(const std::string& transfer_id);

// File bytes [at, at + length) went to the phone for the transfer: every
// byte sent counts, a range fetched again (the phone resuming after a loss)
// as often as it went, so served can exceed the file's size.
void add_served(const std::string& transfer_id, ByteOffset at, ByteLength length);

// The window's steering of one entry (ids are not checked against the queue).
void pause_outgoing(const std::string& transfer_id);   // paused; served back to 0
void resume_outgoing(const std::string& transfer_id);  // no longer paused
void cancel_outgoing(const std::string& transfer_id);  // cancelled, unpaused, off the queue
// seq of each listed id that is queued becomes its position in `order`
// (0, 1, 2, ...); unknown ids keep their position; a repeated id takes its last.
void reorder_outgoing(const std::vector<std::string>& order);

// The phone holds the whole file: off the queue and out of the progress,
// cancel and pause tables, in that order. The entry taken off, if queued.
std::optional<PendingDownload> finish_download(const std::string& transfer_id);

// The transfer worker gives the entry up: off the queue and the progress
// table, cancelled (so a range being served stops), unpaused.
void give_up_outgoing(const std::string& transfer_id);

}  // namespace hl::transfer_tables
