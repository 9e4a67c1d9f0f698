#pragma once

// pending_downloads.json: the outgoing queue across restarts. A compact JSON
// array of PendingDownload records (keys in field order), written through a
// temporary file and a rename so that the file always holds one whole
// snapshot; saves run one at a time and each takes its snapshot when its turn
// comes, so the file ends with the newest queue. An empty queue is no file.
//
// A transfer the phone has fetched costs one line, not a new snapshot: its id
// is appended (and flushed) to "pending_downloads.done" beside the file, one
// JSON string a line, and the snapshot is written again only once the lines
// outnumber a quarter of the queue (or the queue is empty). Restoring skips
// the ids listed there, then writes the snapshot and removes the list, so
// what stays on disk is the plain file. Every full save removes the list
// after its snapshot is in place; a line naming a transfer that is no longer
// queued changes nothing, so a crash between the two steps loses nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>

namespace hl {

// Order number of the next queued download (lock-free, starts at 1).
inline std::atomic<std::uint64_t> NEXT_QUEUE_SEQ{1};

}  // namespace hl

namespace hl::transfer_tables {

// "Harborlume/pending_downloads.json" in the local application-data folder
// (the temporary folder when that cannot be resolved). Creates nothing.
std::filesystem::path pending_downloads_path();

// Writes the current queue (or removes the file when the queue is empty).
// The error text says why the file could not be written; the previous file
// is then left as it was. The first save of a run that comes before
// restore_pending_transfers restores first, so that the saved queue is added
// to, never written over.
std::expected<void, std::string> save_pending_transfers();

// save_pending_transfers, printing "⚠️ The outgoing queue could not be saved:
// <error>" to standard error when it fails.
std::expected<void, std::string> save_pending_transfers_or_warn();

// The list of fetched transfers beside pending_downloads.json.
std::filesystem::path fetched_list_path();

// After `transfer_id` has left the queue: its line appended, or a full save
// when that is due (see above) or the line could not be written. Warns as
// save_pending_transfers_or_warn does. Before the restore, it restores first
// and takes `transfer_id` off the queue read back.
std::expected<void, std::string> save_after_removal(const std::string& transfer_id);

// Fills the queue from the file: entries whose file can no longer be reached
// are skipped, a later entry replaces an earlier one of the same id, and
// NEXT_QUEUE_SEQ is raised past the largest seq kept. A missing file restores
// nothing. One (or its list of fetched transfers) that cannot be read, after
// two more tries a moment apart, restores nothing and stays as it is, a
// warning says so, and the next save reads it again first and writes nothing
// over it until it has been read. One that does not parse restores nothing
// either and is kept for the user, set aside as
// "pending_downloads.json.unreadable-<UTC time>" with its list of fetched
// transfers, and a warning says so; when even that fails it stays where it
// is and no save of this run writes over it. Prints "♻️ restored <n> pending PC->iOS
// transfer(s) from disk" when at least one entry was kept. Returns the count.
std::size_t restore_pending_transfers();

// The start's restore, on a thread of its own (the one returned; none when
// the system refused one, and the restore ran here): the queue is held
// (outgoing.hpp) from before this returns until the saved queue is in the
// table, so that the LAN server may take requests meanwhile. A save that
// comes first reads the saved queue itself (see save_pending_transfers), and
// this thread then reads nothing more.
std::thread start_restoring_pending_transfers();

}  // namespace hl::transfer_tables
