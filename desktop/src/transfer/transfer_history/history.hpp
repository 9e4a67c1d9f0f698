#pragma once

// transfer_history rows. Every transfer has one row at the backend: the
// desktop inserts it ("running") when a transfer starts, and patches its
// status ("paused", "running", "failed", "successful") and once its file name
// as the transfer goes on.
//
// A row is one HistoryRow, whether the desktop made it or found it (the
// phone's row, a queued file's kept id). Every insert and every change goes
// into one outbox, and one sender, on the "transfer history" thread, sends
// what the outbox holds in order: the rows made within the gather time (HistoryDeps::gather) in one
// insert, the changes in one patch per status. A row's change always follows
// its insert; a row that changes before its insert went out goes out as it
// is by then.
//
// What the backend refuses loses only itself: a refused insert of several
// rows is split until the refused row stands alone; a refused row or patch
// is tried once more, then set aside with a line. Backend failures never stop
// a transfer: a row whose insert failed leaves its transfer without a history
// id, and its changes are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace hl::transfer_history {

// Time limits of the history requests: an upload's insert; every other one.
inline constexpr std::chrono::milliseconds kUploadInsertTimeout{6'000};
inline constexpr std::chrono::milliseconds kHistoryTimeout{30'000};

// Which of the two limits a row's insert goes with.
enum class InsertLimit { usual, upload };

// What the history's tests set, and nothing else does. Requests go to the
// backend the settings name (supabase_url); a patch without a token goes as
// the signed-in account (account_token). The process-wide slot is read once
// per send.
struct HistoryDeps {
  // The rows' clock, wall clock in Unix nanoseconds: the tests pin the
  // inserted timestamp.
  std::function<std::int64_t()> now_nanos;
  // How long a new row or change waits for others to go out with it: a test
  // timing, so a test can hold a change back for a minute.
  std::chrono::milliseconds gather{50};
  // The requests' time limits (InsertLimit::upload's insert; every other
  // request): test timings, so a test sees a limit end a request to a
  // backend that never answers without waiting out the seconds.
  std::chrono::milliseconds upload_insert_limit = kUploadInsertTimeout;
  std::chrono::milliseconds limit = kHistoryTimeout;
};

HistoryDeps default_history_deps();
HistoryDeps history_deps();
void set_history_deps(HistoryDeps deps);

// What differs between the rows of an upload and of a queued file.
struct HistoryFields {
  std::string user_id;
  std::string filename;
  std::optional<std::string> folder_name;
  std::string sender_device;
  std::string receiver_device;
  std::uint64_t filesize_bytes = 0;
};

// The inserted object: the fields with type "file_transfer", status
// "running", is_read false and the timestamp (rfc3339_utc); keys in ascending
// byte order.
nlohmann::json history_row_json(const HistoryFields& fields, std::int64_t unix_nanos);

// 1 to 64 bytes, each "-", 0-9, a-f or A-F.
bool is_valid_record_id(std::string_view id);

// How a row's insert ended.
struct InsertResult {
  enum class Kind { inserted, request_failed, rejected };
  Kind kind = Kind::request_failed;
  std::optional<std::string> id;  // the row's id when the reply held one
  std::string detail;             // the error text, or the reply body when rejected
};

struct HistoryRow;
using HistoryRowRef = std::shared_ptr<HistoryRow>;

// A new row for the account of `access_token`, stamped now; nothing is sent
// before create_history. `inserted` runs on the history thread with the id
// the backend gave the row; `limit` names the time limit of each of its
// insert's requests.
HistoryRowRef make_history_row(const HistoryFields& fields, std::string access_token,
                               std::function<void(const std::string& id)> inserted = {},
                               InsertLimit limit = InsertLimit::usual);
// A row the backend has already, named by its id.
HistoryRowRef history_row_named(std::string record_id);

// Puts the row's insert in the outbox.
void create_history(const HistoryRowRef& row);
// The same for several rows, sent at once; returns each row's outcome, in
// their order, once the backend has answered for all of them.
std::vector<InsertResult> create_history_rows(const std::vector<HistoryRowRef>& rows);

// A change of the row: its status, and its file name when one is given. The
// line of each patch names the status, or "filename". An empty token means
// the signed-in account's when the patch is sent.
void patch_history(const HistoryRowRef& row, std::string_view status,
                   std::optional<std::string> filename = std::nullopt, std::string access_token = {});

// Sends what the outbox holds at once (a retry too, without its pause) and
// waits until it is empty, for at most `bound`; false when something was
// still unsent then. A bound of zero only starts the send.
bool flush_history(std::chrono::milliseconds bound);

inline constexpr std::size_t kHistoryBatchRows = 500;
inline constexpr std::size_t kHistoryPatchRows = 100;  // ids of 36 characters: a URL of 4 KB
// The pause before a refused insert or patch is tried again.
inline constexpr std::chrono::milliseconds kHistoryRetryAfter{1'000};

}  // namespace hl::transfer_history
