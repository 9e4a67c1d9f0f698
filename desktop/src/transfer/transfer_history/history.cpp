#include "transfer/transfer_history/history.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/global.hpp"
#include "core/line_tally.hpp"
#include "http/backend.hpp"
#include "http/http.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "lib/serial_queue.hpp"
#include "logging/console.hpp"
#include "state/env.hpp"

namespace hl::transfer_history {

struct HistoryRow {
  // Fixed once made.
  std::optional<HistoryFields> fields;  // none for a row named by its id
  std::int64_t stamped = 0;             // Unix nanoseconds
  std::string token;                    // the account its insert goes with
  InsertLimit limit = InsertLimit::usual;
  std::function<void(const std::string&)> inserted;

  // Guarded by the outbox's mutex.
  enum class State {
    made,     // not in the outbox yet
    queued,   // its insert waits in the outbox: a change goes out with it
    sending,  // its insert is on its way: a change follows it
    landed,   // at the backend (named rows too): a change is a patch
    lost,     // its insert failed: it has no id, and no change goes out
  };
  State state = State::made;
  std::optional<std::string> id;
  std::optional<std::string> status;    // the insert's status when not "running"
  std::optional<std::string> filename;  // the insert's file name when not the one made
  int tries = 0;                        // inserts sent
  std::optional<InsertResult> result;
};

namespace {

Global<HistoryDeps>& deps_slot() {
  static Global<HistoryDeps> slot{default_history_deps()};
  return slot;
}

http::BackendAuth auth_with(const std::string& token) {
  return http::BackendAuth{supabase_url(), supabase_publishable_key(), token};
}

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// One change of a row that is at the backend, or on its way there.
struct Change {
  HistoryRowRef row;
  std::string field;  // "status" or "filename"
  std::string value;
  std::string token;  // empty: the signed-in account's
  int tries = 0;
  std::string label() const { return field == "status" ? value : field; }
};

struct Outbox {
  std::mutex mutex;  // guards the members below and the rows' own; never held across a request
  std::condition_variable settled;  // after each send
  std::deque<HistoryRowRef> rows;   // inserts, in their order
  std::deque<Change> changes;       // in their order
  bool sending = false;
  int flushing = 0;  // callers of flush_history waiting
  std::optional<std::chrono::steady_clock::time_point> posted;  // when the next send is due
};

Outbox& outbox() {
  static Outbox* o = new Outbox;  // the history thread may use it until the process ends
  return *o;
}

// The sender's thread: one send at a time, in order.
SerialQueue& history_lane() {
  static SerialQueue* lane = new SerialQueue("transfer history");  // its thread lives as long as the process
  return *lane;
}

constexpr std::string_view kSendKey = "history outbox";

void send_outbox();

// Under the mutex: a send due `after` from now, or sooner when one is due
// sooner already.
void post_send(Outbox& o, std::chrono::steady_clock::duration after) {
  const auto due = std::chrono::steady_clock::now() + after;
  if (o.posted && *o.posted <= due) return;
  o.posted = due;
  history_lane().post_latest(kSendKey, send_outbox, due);
}

bool empty_outbox(const Outbox& o) { return o.rows.empty() && o.changes.empty() && !o.sending; }

// ---- inserts

struct Insert {
  HistoryRowRef row;
  nlohmann::json object;
  InsertResult result;
};

// A refusal of the request as a whole (the token, the account's right to
// write the table, a table that is not there, the backend's state, the
// request failed): splitting it changes nothing. Any other refusal may be of
// one of its rows.
bool refuses_whole(int status) {
  return status < 400 || status >= 500 || status == 401 || status == 403 || status == 404 || status == 408 ||
         status == 429;
}

// One POST of the rows [first, last) (one account, one time limit); a
// refusal that may be of one row splits them in halves until it stands alone.
void post_rows(const HistoryDeps& deps, std::vector<Insert>& rows, std::size_t first, std::size_t last) {
  nlohmann::json body = nlohmann::json::array();
  for (std::size_t i = first; i < last; ++i) body.push_back(rows[i].object);
  const HistoryRow& head = *rows[first].row;
  const auto limit = head.limit == InsertLimit::upload ? deps.upload_insert_limit : deps.limit;
  auto reply = http::send(http::backend_request(auth_with(head.token), "POST", "/rest/v1/transfer_history", dump(body),
                                                limit, "return=representation"));
  if (reply && !reply->ok() && last - first > 1 && !refuses_whole(reply->status)) {
    const std::size_t middle = first + (last - first) / 2;
    post_rows(deps, rows, first, middle);
    post_rows(deps, rows, middle, last);
    return;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (!reply)
      rows[i].result = {InsertResult::Kind::request_failed, std::nullopt, reply.error()};
    else if (!reply->ok())
      rows[i].result = {InsertResult::Kind::rejected, std::nullopt, reply->body};
    else
      rows[i].result = {InsertResult::Kind::inserted, std::nullopt, {}};
  }
  if (!reply || !reply->ok()) return;
  // The i-th row takes the id of the reply's i-th element.
  auto stored = parse_json(reply->body);
  if (!stored || !stored->is_array()) return;
  for (std::size_t i = first; i < last && i - first < stored->size(); ++i) {
    const auto& row = (*stored)[i - first];
    if (!row.is_object()) continue;
    auto it = row.find("id");
    if (it != row.end() && it->is_string()) rows[i].result.id = it->get<std::string>();
  }
}

// The rows in inserts of one account and time limit each, kHistoryBatchRows
// at most, in their order.
void insert_rows(const HistoryDeps& deps, std::vector<Insert>& rows) {
  for (std::size_t first = 0; first < rows.size();) {
    std::size_t end = first + 1;
    while (end < rows.size() && end - first < kHistoryBatchRows && rows[end].row->token == rows[first].row->token &&
           rows[end].row->limit == rows[first].row->limit)
      ++end;
    post_rows(deps, rows, first, end);
    first = end;
  }
}

// ---- patches

struct Patch {
  Change change;
  std::string id;
};

enum class Outcome { matched, no_row, refused };

// One PATCH of the rows `ids` with {field: value} and a line for each; one
// outcome per id. The filter chooses only those rows, so a reply with a row,
// when one was asked for, is that row.
std::vector<Outcome> send_patch(const HistoryDeps& deps, const std::vector<std::string>& ids, const Change& change,
                                const std::string& token) {
  std::string filter;
  if (ids.size() == 1) {
    filter = "id=eq." + ids.front();
  } else {
    for (const auto& id : ids) filter += (filter.empty() ? "id=in.(" : ",") + id;
    filter += ")";
  }
  const std::string what = change.label();
  auto reply = http::send(http::backend_request(auth_with(token), "PATCH", "/rest/v1/transfer_history?" + filter,
                                                dump(nlohmann::json{{change.field, change.value}}), deps.limit,
                                                "return=representation"));
  std::vector<std::string> matched;  // the ids the reply holds
  bool any_row = false;
  if (reply && reply->ok()) {
    auto rows = parse_json(reply->body);
    if (rows && rows->is_array()) {
      any_row = !rows->empty();
      for (const auto& row : *rows)
        if (auto it = row.find("id"); row.is_object() && it != row.end() && it->is_string())
          matched.push_back(it->get<std::string>());
    }
  }
  std::vector<Outcome> out;
  for (const std::string& id : ids) {
    if (!reply) {
      err_line("⚠️ history " + id + " → " + what + " failed: " + reply.error());
      out.push_back(Outcome::refused);
    } else if (!reply->ok()) {
      err_line("⚠️ history " + id + " → " + what + " rejected: " + std::to_string(reply->status));
      out.push_back(Outcome::refused);
    } else if ((ids.size() == 1 && any_row) || std::ranges::find(matched, id) != matched.end()) {
      out_line("✅ history " + id + " → " + what);
      out.push_back(Outcome::matched);
    } else {
      err_line("⚠️ history " + id + " → " + what + " matched no row (RLS or gone)");
      out.push_back(Outcome::no_row);
    }
  }
  return out;
}

// The changes in rounds: a round holds at most one change of each row, so a
// row's changes keep their order; within a round the changes of one field,
// value and account go in one patch (kHistoryPatchRows rows at most). What
// is refused comes back in `again`.
void patch_rows(const HistoryDeps& deps, const std::vector<Patch>& patches, std::vector<Change>& again) {
  std::vector<std::vector<const Patch*>> rounds;
  std::unordered_map<std::string_view, std::size_t> seen;  // id -> its changes placed so far
  for (const Patch& p : patches) {
    const std::size_t round = seen[p.id]++;
    if (rounds.size() <= round) rounds.resize(round + 1);
    rounds[round].push_back(&p);
  }
  // A queue of thousands paused while nobody is signed in is one line and
  // its count, not a line for each row.
  LineTally skipped([](const std::string& line) { err_line(line); });
  for (const auto& round : rounds) {
    struct Group {
      const Change* change;
      std::string token;
      std::vector<const Patch*> patches;
    };
    std::vector<Group> groups;
    for (const Patch* p : round) {
      const Change& c = p->change;
      if (!is_valid_record_id(p->id)) {
        err_line("⚠️ history " + c.label() + " skipped: weird record id");
        continue;
      }
      const std::string token = c.token.empty() ? account_token().value_or("") : c.token;
      if (token.empty()) {
        skipped.note(c.label(), "⚠️ history " + p->id + " " + c.label() + " skipped: nobody signed in on this pc");
        continue;
      }
      auto g = std::ranges::find_if(groups, [&](const Group& other) {
        return other.change->field == c.field && other.change->value == c.value && other.token == token &&
               other.patches.size() < kHistoryPatchRows;
      });
      if (g == groups.end()) g = groups.insert(groups.end(), Group{&c, token, {}});
      g->patches.push_back(p);
    }
    for (const Group& g : groups) {
      std::vector<std::string> ids;
      for (const Patch* p : g.patches) ids.push_back(p->id);
      const std::vector<Outcome> outcomes = send_patch(deps, ids, *g.change, g.token);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (outcomes[i] != Outcome::refused) continue;
        const Change& c = g.patches[i]->change;
        if (c.tries < 2)
          again.push_back(c);
        else
          err_line("⚠️ history " + ids[i] + " → " + c.label() + " set aside: refused twice");
      }
    }
  }
  skipped.flush(LineTally::Clock::now() + skipped.period());  // the count of the rest, now
}

// ---- the sender

// Under the mutex: the changes of `row` waiting in the outbox become the
// state its insert goes out with.
void fold_changes(Outbox& o, const HistoryRowRef& row) {
  std::erase_if(o.changes, [&](const Change& c) {
    if (c.row != row) return false;
    (c.field == "status" ? row->status : row->filename) = c.value;
    return true;
  });
}

void send_outbox() {
  Outbox& o = outbox();
  std::vector<Insert> inserts;
  std::vector<Patch> patches;
  {
    std::lock_guard lock(o.mutex);
    o.posted.reset();
    o.sending = true;
    for (auto& row : o.rows) {
      row->state = HistoryRow::State::sending;
      ++row->tries;
      nlohmann::json object = history_row_json(*row->fields, row->stamped);
      if (row->status) object["status"] = *row->status;
      if (row->filename) object["filename"] = *row->filename;
      inserts.push_back({row, std::move(object), {}});
    }
    o.rows.clear();
    // Every change waiting is of a row that landed or was lost: one of a row
    // still to be sent went into its insert. A lost row has nothing to change.
    for (auto& c : o.changes) {
      if (c.row->state != HistoryRow::State::landed || !c.row->id) continue;
      std::string id = *c.row->id;
      ++c.tries;
      patches.push_back({std::move(c), std::move(id)});
    }
    o.changes.clear();
  }
  const HistoryDeps deps = history_deps();
  // Rows first: a change taken here may be of a row inserted just now.
  insert_rows(deps, inserts);
  std::vector<Change> again;
  patch_rows(deps, patches, again);

  for (const Insert& i : inserts)
    if (i.result.id && i.row->inserted) i.row->inserted(*i.result.id);
  std::lock_guard lock(o.mutex);
  bool retry = !again.empty();
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
    HistoryRow& row = *it->row;
    if (it->result.kind != InsertResult::Kind::inserted && row.tries < 2) {
      // Once more, as the row is by then, ahead of the rows made since.
      row.state = HistoryRow::State::queued;
      fold_changes(o, it->row);
      o.rows.push_front(it->row);
      retry = true;
      continue;
    }
    row.state = it->result.kind == InsertResult::Kind::inserted && it->result.id ? HistoryRow::State::landed
                                                                                  : HistoryRow::State::lost;
    row.id = it->result.id;
    row.result = it->result;
  }
  o.changes.insert(o.changes.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  o.sending = false;
  if (retry) post_send(o, o.flushing > 0 ? std::chrono::milliseconds(0) : kHistoryRetryAfter);
  o.settled.notify_all();
}

}  // namespace

HistoryDeps default_history_deps() {
  HistoryDeps d;
  d.now_nanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return d;
}

HistoryDeps history_deps() { return deps_slot().get(); }
void set_history_deps(HistoryDeps deps) { deps_slot().set(std::move(deps)); }

nlohmann::json history_row_json(const HistoryFields& fields, std::int64_t unix_nanos) {
  return nlohmann::json{
      {"filename", fields.filename},
      {"filesize_bytes", fields.filesize_bytes},
      {"folder_name", fields.folder_name ? nlohmann::json(*fields.folder_name) : nlohmann::json(nullptr)},
      {"is_read", false},
      {"receiver_device", fields.receiver_device},
      {"sender_device", fields.sender_device},
      {"status", "running"},
      {"timestamp", rfc3339_utc(unix_nanos)},
      {"type", "file_transfer"},
      {"user_id", fields.user_id},
  };
}

bool is_valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

HistoryRowRef make_history_row(const HistoryFields& fields, std::string access_token,
                               std::function<void(const std::string& id)> inserted,
                               InsertLimit limit) {
  auto row = std::make_shared<HistoryRow>();
  row->fields = fields;
  row->stamped = history_deps().now_nanos();
  row->token = std::move(access_token);
  row->limit = limit;
  row->inserted = std::move(inserted);
  return row;
}

HistoryRowRef history_row_named(std::string record_id) {
  auto row = std::make_shared<HistoryRow>();
  row->state = HistoryRow::State::landed;
  row->id = record_id;
  row->result = InsertResult{InsertResult::Kind::inserted, std::move(record_id), {}};
  return row;
}

void create_history(const HistoryRowRef& row) {
  Outbox& o = outbox();
  std::lock_guard lock(o.mutex);
  if (row->state != HistoryRow::State::made) return;
  row->state = HistoryRow::State::queued;
  o.rows.push_back(row);
  post_send(o, history_deps().gather);
}

std::vector<InsertResult> create_history_rows(const std::vector<HistoryRowRef>& rows) {
  Outbox& o = outbox();
  std::unique_lock lock(o.mutex);
  for (const auto& row : rows) {
    if (row->state != HistoryRow::State::made) continue;
    row->state = HistoryRow::State::queued;
    o.rows.push_back(row);
  }
  if (!rows.empty()) post_send(o, std::chrono::milliseconds(0));  // every row is here already
  o.settled.wait(lock, [&] { return std::ranges::all_of(rows, [](const auto& r) { return r->result.has_value(); }); });
  std::vector<InsertResult> out;
  for (const auto& row : rows) out.push_back(*row->result);
  return out;
}

void patch_history(const HistoryRowRef& row, std::string_view status, std::optional<std::string> filename,
                   std::string access_token) {
  Outbox& o = outbox();
  std::lock_guard lock(o.mutex);
  switch (row->state) {
    case HistoryRow::State::made:
    case HistoryRow::State::queued:
      // Not sent yet: it goes out as it is by then.
      row->status = std::string(status);
      if (filename) row->filename = std::move(filename);
      return;
    case HistoryRow::State::lost:
      return;
    case HistoryRow::State::sending:
    case HistoryRow::State::landed:
      o.changes.push_back({row, "status", std::string(status), access_token});
      if (filename) o.changes.push_back({row, "filename", std::move(*filename), std::move(access_token)});
      post_send(o, history_deps().gather);
      return;
  }
}

bool flush_history(std::chrono::milliseconds bound) {
  Outbox& o = outbox();
  std::unique_lock lock(o.mutex);
  if (empty_outbox(o)) return true;
  ++o.flushing;
  if (!o.rows.empty() || !o.changes.empty()) post_send(o, std::chrono::milliseconds(0));
  const bool done = o.settled.wait_for(lock, bound, [&] { return empty_outbox(o); });
  --o.flushing;
  return done;
}

}  // namespace hl::transfer_history
