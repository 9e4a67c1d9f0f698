#pragma once

// The uploads in progress (INCOMING_STREAMS, transfer id -> IncomingStream).
// Entries are values: every change puts a new entry in place under the
// table's lock, so a copy taken out never changes under its reader.
//
// Each upload has one owner for its steps, its turn (UploadTurn): the
// announcement, the record of a received range, the completion, the abort
// and the worker giving it up each hold it for the whole step, file work
// included, so two steps of one upload never interleave, from whichever
// connection or request they come. Uploads of other ids never wait for it.
// A step that must not wait for it (the history row's id, which arrives on
// the history's thread) is posted to it and runs in it, after the step that
// holds it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/transfer_tables/ranges.hpp"

namespace hl::transfer_history {
struct HistoryRow;  // transfer/transfer_history/history.hpp
}  // namespace hl::transfer_history

namespace hl {

// One upload from the phone.
struct IncomingStream {
  std::filesystem::path temp_path;  // the upload's temporary file
  transfer_tables::RangeList received_ranges;  // what has been written so far
  std::uint64_t total_size = 0;     // as first announced
  std::string rel_path;             // its place below the receive folder, "/"-separated
  std::optional<std::string> history_id;
  // The row the desktop announced for it, on its way to the backend or sent
  // (history_id follows it once inserted); none for a row the phone made.
  std::shared_ptr<transfer_history::HistoryRow> upload_row;
  // Bytes a data-port connection has taken on and is writing now: neither
  // received yet nor open to another frame.
  transfer_tables::RangeList being_written;
};

}  // namespace hl

namespace hl::transfer_tables {

// The turn of one upload, held from construction to destruction. Whoever
// holds one takes no other upload's turn meanwhile. The table's own lock is
// never held while a turn is awaited.
class UploadTurn {
 public:
  explicit UploadTurn(const std::string& transfer_id);
  ~UploadTurn();
  UploadTurn(const UploadTurn&) = delete;
  UploadTurn& operator=(const UploadTurn&) = delete;

  // The turn for a complete of the upload, or none, at once, while another
  // complete holds it or waits for it: putting a file in place can take
  // minutes (a copy to another drive), and the phone's repeats of its
  // complete would otherwise each hold a request thread as long.
  static std::unique_ptr<UploadTurn> for_complete(const std::string& transfer_id);

  // Runs `step` in the upload's turn without waiting for it: here and now
  // when nobody holds the turn, else on the holder's thread as it gives the
  // turn up, before anyone waiting takes it.
  static void post(const std::string& transfer_id, std::function<void()> step);

  struct Lane;  // one upload's place in the table of turns

 private:
  UploadTurn(std::string transfer_id, std::shared_ptr<Lane> lane, bool complete);

  std::string transfer_id_;
  std::shared_ptr<Lane> lane_;
  bool complete_ = false;  // this turn is a complete's
};

// What a completed upload answered: a complete asked again (the phone
// repeats one whose answer it did not get) gets the same answer, not
// "unknown transfer". The last kRememberedCompletions are kept; a new
// announcement of the id forgets its completion.
struct CompletedUpload {
  std::filesystem::path destination;
  std::string rel_path;
  std::uint64_t total_size = 0;
};
inline constexpr std::size_t kRememberedCompletions = 256;

// Removes the entry and remembers how it completed.
void finish_incoming(const std::string& transfer_id, CompletedUpload completed);
std::optional<CompletedUpload> find_completed(const std::string& transfer_id);

// The folder of the uploads' temporary files: "Harborlume/temp" in the
// roaming application-data folder (the current folder when that cannot be
// resolved), created when missing. A file there is named after its upload:
// the transfer id, "__", the cleaned file name.
std::filesystem::path stream_temp_dir();

// A copy of the entry, or none.
std::optional<IncomingStream> find_incoming(const std::string& transfer_id);

// Puts the entry in place, replacing one of that id.
void put_incoming(const std::string& transfer_id, IncomingStream stream);

// What the open uploads may hold together: how many are open at once (empty
// ones too), and the bytes they still have to receive.
struct UploadLimits {
  std::size_t max_open = 0;
  // A new upload while no other still waits for a byte is never held back
  // by it (the disk's room decides then).
  std::uint64_t max_outstanding = 0;
};

enum class PutIncoming { added, present, too_many_open, over_outstanding };
struct PutOutcome {
  PutIncoming result = PutIncoming::added;
  // What the other open uploads were found to hold, for the refusal's words.
  std::size_t others_open = 0;
  std::uint64_t others_outstanding = 0;
};

// Puts the entry in place when the table has none of that id and the open
// uploads, the new one with them, stay within `limits`. The check and the
// insertion are one step, so two announcements at once cannot both pass.
PutOutcome put_incoming_if_absent(const std::string& transfer_id, IncomingStream stream, const UploadLimits& limits);

// Sets the entry's history id when the entry is still there, in the upload's
// turn, posted to it (UploadTurn::post): the caller never waits for a step
// of the upload.
void set_incoming_history_id(const std::string& transfer_id, const std::string& history_id);

// Removes a file of the temporary folder unless an upload owns it, the check
// and the removal made as one step against put_incoming and
// put_incoming_if_absent: a file being announced again is never taken away
// once its upload is registered. True when it was not owned (and removed, or
// gone already).
bool remove_unowned_temp_file(const std::filesystem::path& path);

// Removes and returns the entry, or none.
std::optional<IncomingStream> take_incoming(const std::string& transfer_id);

// Records [start, end) in the entry's received ranges, in the upload's turn;
// false when the entry is gone (nothing recorded).
bool record_received_range(const std::string& transfer_id, std::uint64_t start, std::uint64_t end);

// A frame's bytes [start, end) as the upload's table sees them, the check and
// the claim made as one step: bytes already received, or being written by
// another connection, are never written again. Taken in the upload's turn.
enum class ChunkClaim {
  claimed,   // none of the bytes was taken: they are this caller's to write
  taken,     // every byte is received or being written already
  overlaps,  // some are taken and some not (no phone splits a range so)
  gone,      // the upload is no longer in the table
};
ChunkClaim claim_chunk(const std::string& transfer_id, std::uint64_t start, std::uint64_t end);

// Ends a connection's claims: `written` (within `claimed`) becomes received,
// the rest of `claimed` is open again, in the upload's turn. False when the
// entry is gone.
bool finish_claims(const std::string& transfer_id, const RangeList& claimed, const RangeList& written);

// True when another upload than `transfer_id` owns this temporary file.
bool temp_path_in_use(const std::filesystem::path& temp_path, const std::string& transfer_id);

// Every entry with its id (copies), in table order.
std::vector<std::pair<std::string, IncomingStream>> incoming_entries();

}  // namespace hl::transfer_tables
