#pragma once

// The history rows of the phone's uploads, gathered. A phone that sends a
// folder sends its files one after another, a few milliseconds each when they
// are small; a row inserted at every announcement and patched at every end
// makes two backend requests per file, and their work (here and at the
// backend) competes with the files themselves. So the rows of the uploads
// announced within kUploadRowGather, and the ends that came meanwhile, go out
// together on the history thread: one insert for the rows, one patch per
// status for the ends. A row that ends before it went out is inserted as it
// ended. An upload's row always goes out before its end, and every row and
// end goes out, also at quit (drain_history sends what is gathered at once).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer_history/history.hpp"

namespace hl::transfer {

inline constexpr std::chrono::milliseconds kUploadRowGather{50};

struct UploadRow;  // one upload's row, on its way or sent
using UploadRowRef = std::shared_ptr<UploadRow>;

// The row of an announced upload for the account of `access_token`, stamped
// now; nothing is sent before insert_upload_row. `inserted` runs on the
// history thread with the id the backend gave the row.
UploadRowRef make_upload_row(const HistoryRow& row, const std::string& access_token,
                             std::function<void(const std::string& id)> inserted);
// Sends the row ("running", or as it ended) with the others gathered.
void insert_upload_row(const UploadRowRef& row);
// The end of the upload: its status, and its file name when that is not the
// row's. Goes out with the row when the row has not gone yet, else as a
// change of the row once its insert has given its id (none when that failed).
// An empty token means the signed-in account's.
void end_upload_row(const UploadRowRef& row, std::string_view status, std::optional<std::string> filename,
                    const std::string& access_token);
// The same for a row the phone made, named by its id.
void end_history_row(const std::string& record_id, std::string_view status, std::optional<std::string> filename,
                     const std::string& access_token);

// Sends what is gathered without waiting for the rest of kUploadRowGather.
void send_gathered_rows_now();

}  // namespace hl::transfer
