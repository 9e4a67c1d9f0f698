#pragma once

// transfer_history rows. The desktop inserts one row per transfer ("running")
// and patches its status ("paused", "running", "failed", "successful") and
// once its file name; the rows of the phone's uploads are gathered
// (upload_rows.hpp), and one that ends before it went out is inserted as it
// ended. Backend failures never stop a transfer: an insert that fails leaves
// the transfer without a history id, a patch only logs. The calls block (the
// blocking HTTP client); run them off the network threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/http.hpp"

namespace hl::transfer {

struct HistoryDeps {
  std::function<std::expected<http::HttpResponse, std::string>(const http::HttpRequest&)> send;
  std::function<std::string()> backend_url;
  std::function<std::string()> publishable_key;
  // The signed-in account's access token, or none.
  std::function<std::optional<std::string>()> access_token;
  std::function<std::int64_t()> now_nanos;  // wall clock, Unix nanoseconds
};

HistoryDeps default_history_deps();
HistoryDeps history_deps();
void set_history_deps(HistoryDeps deps);

// What differs between the rows of an upload and of a queued file.
struct HistoryRow {
  std::string user_id;
  std::string filename;
  std::optional<std::string> folder_name;
  std::string sender_device;
  std::string receiver_device;
  std::uint64_t filesize_bytes = 0;
};

// The inserted object: the row with type "file_transfer", status "running",
// is_read false and the timestamp (rfc3339_utc); keys in ascending byte order.
nlohmann::json history_row_json(const HistoryRow& row, std::int64_t unix_nanos);

struct InsertResult {
  enum class Kind { inserted, request_failed, rejected };
  Kind kind = Kind::request_failed;
  std::optional<std::string> id;  // the row's id when the reply held one
  std::string detail;             // the error text, or the reply body when rejected
};

// POST /rest/v1/transfer_history with Prefer: return=representation. The id
// is the string "id" of the first element of a 2xx JSON array reply.
InsertResult insert_history_row(const HistoryRow& row, const std::string& access_token,
                                std::chrono::milliseconds timeout);

// The rows of a batch of queued files, in inserts of kHistoryBatchRows rows
// at most, each an array of row objects (each stamped as it is made): one
// request per batch instead of one per file. The i-th result is the i-th
// row's: a failed or refused insert fails every row of its batch (the
// backend lands a batch whole or not at all); an inserted row's id is the
// "id" of the reply's element at the row's place.
std::vector<InsertResult> insert_history_rows(const std::vector<HistoryRow>& rows, const std::string& access_token,
                                              std::chrono::milliseconds timeout);
inline constexpr std::size_t kHistoryBatchRows = 500;
// The same for row objects made already (history_row_json, perhaps changed).
std::vector<InsertResult> insert_history_objects(const std::vector<nlohmann::json>& rows,
                                                 const std::string& access_token, std::chrono::milliseconds timeout);

// 1 to 64 bytes, each "-", 0-9, a-f or A-F.
bool is_valid_record_id(std::string_view id);

// PATCH of the one row with `body`; the label names the change in the lines
// it prints. An empty token means the signed-in account's.
void patch_history_status(const std::string& record_id, const nlohmann::json& body, std::string_view label,
                          const std::string& access_token);
// {"status": status} with the status as label.
void set_history_status(const std::string& record_id, std::string_view status, const std::string& access_token);
// The same with the signed-in account's token.
void update_history_status(const std::string& record_id, std::string_view status);

// PATCH of the rows `record_ids` with `body` in one request (id=in.(...)) per
// kHistoryPatchRows rows, each row printed as patch_history_status prints it.
void patch_history_rows(const std::vector<std::string>& record_ids, const nlohmann::json& body,
                        std::string_view label, const std::string& access_token);
inline constexpr std::size_t kHistoryPatchRows = 100;  // ids of 36 characters: a URL of 4 KB

// Row requests that need not hold up a reply to the phone (the rows of
// uploads and their ends) run on the "transfer history" thread, one at a
// time, in the order they were posted: an upload's insert always reaches the
// backend before its patches. Nothing is dropped; a job that fails logs as
// the calls above do, and one that throws is logged and the lane goes on.
void post_history(std::function<void()> job);
// The same for a job under `key`, not run before `not_before`; a job still
// waiting under the key is replaced, in its place.
void post_history_latest(std::string_view key, std::function<void()> job,
                         std::chrono::steady_clock::time_point not_before);
// Waits until every job posted before the call has run; the rows gathered
// for a while (upload_rows.hpp) go out at once.
void drain_history();
// The same for at most `limit`; false when jobs were still waiting then.
bool drain_history_for(std::chrono::milliseconds limit);

// Time limits of the history requests: an upload's insert; every other call.
inline constexpr std::chrono::milliseconds kUploadInsertTimeout{6'000};
inline constexpr std::chrono::milliseconds kHistoryTimeout{30'000};

}  // namespace hl::transfer
