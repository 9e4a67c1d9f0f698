#include "transfer_history/upload_rows.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace hl::transfer {

struct UploadRow {
  HistoryRow row;
  std::int64_t stamped = 0;  // Unix nanoseconds of the announcement
  std::string token;
  std::function<void(const std::string&)> inserted;
  // Guarded by the gathering's mutex.
  bool sent = false;  // taken by a send: its end goes as a change from then on
  std::optional<std::string> end_status;
  std::optional<std::string> end_filename;
  // The history thread's alone, written by the send that inserted the row.
  std::optional<std::string> id;
};

namespace {

// The end of a row that has gone out already (or was made by the phone).
struct Change {
  UploadRowRef row;                      // the row that names it once inserted, or
  std::optional<std::string> record_id;  // the phone's row
  std::string status;
  std::optional<std::string> filename;
  std::string token;
};

struct Gathered {
  std::mutex mutex;  // guards the members below and the rows' own; never held across a request
  std::vector<UploadRowRef> rows;
  std::vector<Change> changes;
  bool posted = false;  // a send waits on the history thread
};

Gathered& gathered() {
  static Gathered* g = new Gathered;  // the history thread may use it until the process ends
  return *g;
}

constexpr std::string_view kSendKey = "gathered upload rows";

void send_gathered();

// Under the mutex.
void post_send(Gathered& g) {
  if (g.posted) return;
  g.posted = true;
  post_history_latest(kSendKey, send_gathered, std::chrono::steady_clock::now() + kUploadRowGather);
}

nlohmann::json row_object(const UploadRow& r, const std::optional<std::string>& status,
                          const std::optional<std::string>& filename) {
  nlohmann::json object = history_row_json(r.row, r.stamped);
  if (status) object["status"] = *status;
  if (filename) object["filename"] = *filename;
  return object;
}

// The rows in inserts of one account's rows each, in their order.
void insert_rows(const std::vector<UploadRowRef>& rows, const std::vector<nlohmann::json>& objects) {
  for (std::size_t first = 0; first < rows.size();) {
    std::size_t end = first + 1;
    while (end < rows.size() && rows[end]->token == rows[first]->token) ++end;
    const std::vector<nlohmann::json> part(objects.begin() + static_cast<std::ptrdiff_t>(first),
                                           objects.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<InsertResult> results = insert_history_objects(part, rows[first]->token, kUploadInsertTimeout);
    for (std::size_t i = first; i < end; ++i) {
      const auto& id = results[i - first].id;
      if (!id) continue;  // the upload goes on without a row, as when one insert fails
      rows[i]->id = *id;
      if (rows[i]->inserted) rows[i]->inserted(*id);
    }
    first = end;
  }
}

// The changes in their order: those of one status and account in one patch,
// then the new file names.
void apply_changes(const std::vector<Change>& changes) {
  struct Named {
    std::string id;
    const Change* change;
  };
  std::vector<Named> named;
  for (const auto& c : changes) {
    std::optional<std::string> id = c.record_id ? c.record_id : c.row->id;
    if (id) named.push_back({*id, &c});
  }
  for (std::size_t first = 0; first < named.size();) {
    const Change& head = *named[first].change;
    std::vector<std::string> ids;
    std::size_t end = first;
    for (; end < named.size() && named[end].change->status == head.status && named[end].change->token == head.token;
         ++end)
      ids.push_back(named[end].id);
    patch_history_rows(ids, nlohmann::json{{"status", head.status}}, head.status, head.token);
    for (std::size_t i = first; i < end; ++i)
      if (const auto& name = named[i].change->filename)
        patch_history_status(named[i].id, nlohmann::json{{"filename", *name}}, "filename", named[i].change->token);
    first = end;
  }
}

void send_gathered() {
  Gathered& g = gathered();
  std::vector<UploadRowRef> rows;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> ends;  // as they are now
  std::vector<Change> changes;
  {
    std::lock_guard lock(g.mutex);
    g.posted = false;
    rows.swap(g.rows);
    changes.swap(g.changes);
    for (const auto& r : rows) {
      r->sent = true;
      ends.emplace_back(r->end_status, r->end_filename);
    }
  }
  std::vector<nlohmann::json> objects;
  for (std::size_t i = 0; i < rows.size(); ++i) objects.push_back(row_object(*rows[i], ends[i].first, ends[i].second));
  // Rows first: a change taken here may be of a row inserted just now.
  insert_rows(rows, objects);
  apply_changes(changes);
}

}  // namespace

UploadRowRef make_upload_row(const HistoryRow& row, const std::string& access_token,
                             std::function<void(const std::string& id)> inserted) {
  auto r = std::make_shared<UploadRow>();
  r->row = row;
  r->stamped = history_deps().now_nanos();
  r->token = access_token;
  r->inserted = std::move(inserted);
  return r;
}

void insert_upload_row(const UploadRowRef& row) {
  Gathered& g = gathered();
  std::lock_guard lock(g.mutex);
  g.rows.push_back(row);
  post_send(g);
}

void end_upload_row(const UploadRowRef& row, std::string_view status, std::optional<std::string> filename,
                    const std::string& access_token) {
  Gathered& g = gathered();
  std::lock_guard lock(g.mutex);
  if (!row->sent) {
    // Still gathered (or not yet announced): it goes out as it ended.
    row->end_status = std::string(status);
    row->end_filename = std::move(filename);
    return;
  }
  g.changes.push_back({row, std::nullopt, std::string(status), std::move(filename), access_token});
  post_send(g);
}

void end_history_row(const std::string& record_id, std::string_view status, std::optional<std::string> filename,
                     const std::string& access_token) {
  Gathered& g = gathered();
  std::lock_guard lock(g.mutex);
  g.changes.push_back({nullptr, record_id, std::string(status), std::move(filename), access_token});
  post_send(g);
}

void send_gathered_rows_now() {
  Gathered& g = gathered();
  std::lock_guard lock(g.mutex);
  if (g.posted) post_history_latest(kSendKey, send_gathered, {});
}

}  // namespace hl::transfer
