/*
 * Writes transfer history rows to the backend and patches them later, reaching the network, the
 * account and the clock through a replaceable HistoryDeps. Inserts, of one row or many, end in
 * post_rows, which turns a reply into one result per row; patches end in send_patch, which reports
 * by printed lines. These calls block their caller. post_history queues a job on one shared lane
 * instead, so a caller who needs an insert to precede its patch posts both there. The deps slot
 * and the lane are shared by the whole process.
 */
#include "transfer_history/history.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "core/global.hpp"
#include "http/backend.hpp"
#include "lib/globals.hpp"
#include "lib/serial_queue.hpp"
#include "logging/console.hpp"
#include "lib/account.hpp"
#include "state/env.hpp"
#include "transfer_history/upload_rows.hpp"

namespace hl::transfer {
namespace {

Global<HistoryDeps>& deps_slot() {
  static Global<HistoryDeps> slot{default_history_deps()};
  return slot;
}

http::BackendAuth auth_with(const HistoryDeps& deps, const std::string& token) {
  return http::BackendAuth{deps.backend_url(), deps.publishable_key(), token};
}

// The jobs of post_history, run in order on their own thread.
SerialQueue& history_lane() {
  // Allocated and never deleted, so no destructor runs on the queue at exit, when other threads
  // may still reach it.
  static SerialQueue* lane = new SerialQueue("transfer history");  // its thread lives as long as the process
  return *lane;
}

}  // namespace

void post_history(std::function<void()> job) { history_lane().post(std::move(job)); }
void post_history_latest(std::string_view key, std::function<void()> job,
                         std::chrono::steady_clock::time_point not_before) {
  history_lane().post_latest(key, std::move(job), not_before);
}
void drain_history() {
  // Must come before the wait: the drain covers jobs posted before it, so gathered rows handed
  // over later would be missed.
  send_gathered_rows_now();
  (void)history_lane().drain(std::nullopt);
}
bool drain_history_for(std::chrono::milliseconds limit) {
  send_gathered_rows_now();
  return history_lane().drain(limit);
}

HistoryDeps default_history_deps() {
  // Each member is a call made anew at every use, not a value stored here, so a token that changes
  // after the deps were built goes with the next request.
  HistoryDeps d;
  d.send = [](const http::HttpRequest& r) { return http::send(r); };
  d.backend_url = [] { return supabase_url(); };
  d.publishable_key = [] { return supabase_publishable_key(); };
  d.access_token = [] { return account_token(); };
  d.now_nanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return d;
}

// Hands out a copy, so a caller keeps one consistent set of functions even if set_history_deps
// runs meanwhile.
HistoryDeps history_deps() { return deps_slot().get(); }
void set_history_deps(HistoryDeps deps) { deps_slot().set(std::move(deps)); }

nlohmann::json history_row_json(const HistoryRow& row, std::int64_t unix_nanos) {
  // A missing folder is written as null rather than left out, so the rows of an array insert share
  // the same keys.
  return nlohmann::json{
      {"filename", row.filename},
      {"filesize_bytes", row.filesize_bytes},
      {"folder_name", row.folder_name ? nlohmann::json(*row.folder_name) : nlohmann::json(nullptr)},
      {"is_read", false},
      {"receiver_device", row.receiver_device},
      {"sender_device", row.sender_device},
      {"status", "running"},
      {"timestamp", rfc3339_utc(unix_nanos)},
      {"type", "file_transfer"},
      {"user_id", row.user_id},
  };
}

namespace {

// POST of a body of `count` rows (an object for one, an array for several);
// the i-th result takes the id of the reply's i-th element.
std::vector<InsertResult> post_rows(const std::string& body, std::size_t count, const std::string& access_token,
                                    std::chrono::milliseconds timeout) {
  const HistoryDeps deps = history_deps();
  auto reply = deps.send(http::backend_request(auth_with(deps, access_token), "POST", "/rest/v1/transfer_history",
                                               body, timeout, "return=representation"));
  // The results number `count` in each outcome, so callers may index them by row or take front()
  // without a check.
  if (!reply) return std::vector<InsertResult>(count, {InsertResult::Kind::request_failed, std::nullopt, reply.error()});
  if (!reply->ok()) return std::vector<InsertResult>(count, {InsertResult::Kind::rejected, std::nullopt, reply->body});
  // An accepted status alone settles that the rows went in. A body that is not a JSON array, or an
  // id that is not a string, leaves the kind at inserted and the id empty.
  std::vector<InsertResult> out(count, {InsertResult::Kind::inserted, std::nullopt, {}});
  auto rows = parse_json(reply->body);
  if (!rows || !rows->is_array()) return out;
  // Bounded by both sizes: one element in reply to three rows fills out[0] and leaves two rows
  // without an id, and surplus elements are ignored.
  for (std::size_t i = 0; i < count && i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    if (!row.is_object()) continue;
    auto it = row.find("id");
    if (it != row.end() && it->is_string()) out[i].id = it->get<std::string>();
  }
  return out;
}

}  // namespace

InsertResult insert_history_row(const HistoryRow& row, const std::string& access_token,
                                std::chrono::milliseconds timeout) {
  const std::string body = history_row_json(row, history_deps().now_nanos()).dump();
  // The body is a bare object, yet the reply is still read as an array, so the id comes from its
  // first element.
  return post_rows(body, 1, access_token, timeout).front();
}

std::vector<InsertResult> insert_history_rows(const std::vector<HistoryRow>& rows, const std::string& access_token,
                                              std::chrono::milliseconds timeout) {
  const HistoryDeps deps = history_deps();
  std::vector<nlohmann::json> objects;
  objects.reserve(rows.size());
  for (const auto& row : rows) objects.push_back(history_row_json(row, deps.now_nanos()));
  return insert_history_objects(objects, access_token, timeout);
}

std::vector<InsertResult> insert_history_objects(const std::vector<nlohmann::json>& rows,
                                                 const std::string& access_token, std::chrono::milliseconds timeout) {
  std::vector<InsertResult> out;
  out.reserve(rows.size());
  for (std::size_t first = 0; first < rows.size(); first += kHistoryBatchRows) {
    // For 1,200 rows the counts are 500, 500 and 200. A failed batch does not end the loop, so the
    // later ones are still sent.
    const std::size_t count = std::min(kHistoryBatchRows, rows.size() - first);
    nlohmann::json batch = nlohmann::json::array();
    for (std::size_t i = first; i < first + count; ++i) batch.push_back(rows[i]);
    auto results = post_rows(batch.dump(), count, access_token, timeout);
    // Each batch adds exactly `count` results, whatever its outcome, which keeps out[i] lined up
    // with rows[i].
    out.insert(out.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  }
  return out;
}

bool is_valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Ids are pasted unescaped into the query of a PATCH, so characters with a meaning there, such
    // as & , ( ) and =, must not pass. The layout of a UUID is not asked for: "42" is valid.
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

namespace {

// The token a patch goes with: the one given, else the signed-in account's;
// empty when nobody is signed in.
std::string patch_token(const HistoryDeps& deps, const std::string& access_token) {
  return access_token.empty() ? deps.access_token().value_or("") : access_token;
}

// One PATCH of the rows `ids` (valid record ids) chosen by `filter`, and a
// line for each: matched when the reply holds its row. The filter chooses
// only those rows, so a reply with a row, when one was asked for, is that row.
void send_patch(const HistoryDeps& deps, const std::vector<std::string>& ids, const std::string& filter,
                const nlohmann::json& body, const std::string& what, const std::string& token) {
  auto reply = deps.send(http::backend_request(auth_with(deps, token), "PATCH", "/rest/v1/transfer_history?" + filter,
                                               body.dump(), kHistoryTimeout, "return=representation"));
  std::vector<std::string> matched;  // the ids the reply holds
  bool any_row = false;
  if (reply && reply->ok()) {
    auto rows = parse_json(reply->body);
    if (rows && rows->is_array()) {
      // Kept apart from `matched`, since a row may come back without a string id: for one
      // requested id [{}] still counts as its row, while with several ids nothing would tell whose
      // it was.
      any_row = !rows->empty();
      for (const auto& row : *rows)
        if (auto it = row.find("id"); row.is_object() && it != row.end() && it->is_string())
          matched.push_back(it->get<std::string>());
    }
  }
  for (const std::string& id : ids) {
    if (!reply)
      err_line("⚠️ history " + id + " → " + what + " failed: " + reply.error());
    else if (!reply->ok())
      err_line("⚠️ history " + id + " → " + what + " rejected: " + std::to_string(reply->status));
    else if ((ids.size() == 1 && any_row) || std::ranges::find(matched, id) != matched.end())
      out_line("✅ history " + id + " → " + what);
    else
      err_line("⚠️ history " + id + " → " + what + " matched no row (RLS or gone)");
  }
}

}  // namespace

void patch_history_status(const std::string& record_id, const nlohmann::json& body, std::string_view label,
                          const std::string& access_token) {
  const std::string what(label);
  if (!is_valid_record_id(record_id)) {
    err_line("⚠️ history " + what + " skipped: weird record id");
    return;
  }
  const HistoryDeps deps = history_deps();
  const std::string token = patch_token(deps, access_token);
  if (token.empty()) {
    err_line("⚠️ history " + record_id + " " + what + " skipped: nobody signed in on this pc");
    return;
  }
  send_patch(deps, {record_id}, "id=eq." + record_id, body, what, token);
}

void patch_history_rows(const std::vector<std::string>& record_ids, const nlohmann::json& body,
                        std::string_view label, const std::string& access_token) {
  const std::string what(label);
  std::vector<std::string> ids;
  // A bad id costs only itself: it gets its line and the others go on. Duplicates stay, and each
  // gets its own result line.
  for (const auto& id : record_ids) {
    if (is_valid_record_id(id))
      ids.push_back(id);
    else
      err_line("⚠️ history " + what + " skipped: weird record id");
  }
  if (ids.empty()) return;
  const HistoryDeps deps = history_deps();
  const std::string token = patch_token(deps, access_token);
  if (token.empty()) {
    for (const auto& id : ids) err_line("⚠️ history " + id + " " + what + " skipped: nobody signed in on this pc");
    return;
  }
  for (std::size_t first = 0; first < ids.size(); first += kHistoryPatchRows) {
    // 250 ids go out as 100, 100 and 50, because they travel in the URL. The ids a1 and b2 become
    // id=in.(a1,b2).
    const std::size_t end = std::min(ids.size(), first + kHistoryPatchRows);
    const std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                        ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::string list;
    for (const auto& id : part) list += (list.empty() ? "" : ",") + id;
    send_patch(deps, part, "id=in.(" + list + ")", body, what, token);
  }
}

void set_history_status(const std::string& record_id, std::string_view status, const std::string& access_token) {
  patch_history_status(record_id, nlohmann::json{{"status", std::string(status)}}, status, access_token);
}

void update_history_status(const std::string& record_id, std::string_view status) {
  // The empty token makes patch_token ask for the signed-in account's; with nobody signed in,
  // nothing is sent.
  set_history_status(record_id, status, "");
}

}  // namespace hl::transfer
