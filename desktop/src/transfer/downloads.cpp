#include "transfer/downloads.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/global.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "server/raw_connection.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/queue_file.hpp"

namespace hl::transfer {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Rows written between two moments where the listing steps aside (about a
// tenth of a millisecond of work): a long queue's listing runs for
// milliseconds on a handler thread, and a request whose thread the system
// has queued behind it on the same core (the phone's heartbeat, say) would
// otherwise wait until the system takes the core away, a whole time slice
// later. Stepping aside costs nothing when nothing waits.
constexpr std::size_t kRowsPerTurn = 256;
// The copy of the queue steps aside more often than the writing: its rows
// lie all over the heap, so each is a few cache misses.
constexpr std::size_t kRowsPerCopyTurn = 64;
constexpr int kCopyTries = 3;
// What the copy's text is given room for per row at first (a name, a type,
// an id and a folder or two); more grows it.
constexpr std::size_t kTextPerRow = 128;

// Whether `text` is written in a JSON string as it is: valid UTF-8 without
// a quote, a backslash or a control character.
bool written_as_is(std::string_view text) {
  bool high = false;
  return json_plain_prefix(text, high) == text.size() && (!high || is_valid_utf8(text));
}

// Appends `text` as a JSON string, exactly as the replies' writer
// (nlohmann's dump without ASCII escapes, U+FFFD for bytes that are not
// UTF-8) writes it; text with nothing to escape, nearly all, is copied.
void append_string(std::string& out, std::string_view text) {
  if (!written_as_is(text)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_optional(std::string& out, std::optional<std::string_view> text) {
  if (text)
    append_string(out, *text);
  else
    out += "null";
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A text field of a listed row: where its bytes lie in the listing's text;
// none for a field the entry does not have.
struct Field {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t at = 0;
  std::size_t size = kNone;
};

// What one row of the listing shows, copied out of the tables.
struct ListedRow {
  std::uint64_t seq;
  std::uint64_t total_size;
  Field filename, folder_name, history_id, mimetype, rel_path;
  Field transfer_id;  // the table's key, which is the entry's transfer_id
};

// Looks a row's id up without making a string of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The queue as it is now, copied under each table's lock in turn and never
// two at once: the data port's steps take the progress and the pauses for
// every frame, and wait only for these copies, not for the listing. The
// queue itself is copied beside its other readers (every data-port header
// looks its file up there), kRowsPerCopyTurn rows at a time, stepping aside
// between them with no lock held: a writer of the queue (a finished
// download) waits for one turn at most, and a request queued on the same
// core runs at the next turn. A copy that finds the queue changed since its
// last turn starts again; after kCopyTries it copies the rest in one turn.
// The rows' text goes into one string rather than a string per field: a
// string each made a listing of 10,000 rows tens of thousands of
// allocations, and the copy half again as long.
struct Listing {
  std::string text;
  std::vector<ListedRow> rows;
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> served;
  std::unordered_set<std::string, TextHash, std::equal_to<>> paused;

  Field put(std::string_view s) {
    const Field f{text.size(), s.size()};
    text += s;
    return f;
  }
  Field put_optional(const std::optional<std::string>& s) { return s ? put(*s) : Field{}; }
  std::string_view of(Field f) const { return f.size == Field::kNone ? std::string_view() : std::string_view(text).substr(f.at, f.size); }
  std::optional<std::string_view> optional_of(Field f) const {
    if (f.size == Field::kNone) return std::nullopt;
    return of(f);
  }
};

// Test hook: runs once as the copy holds the queue (after its first row).
std::function<void()>& copy_hook() {
  static std::function<void()> hook = [] {};
  return hook;
}

Global<std::function<void()>>& step_aside_hook();

// Steps aside between two turns of the listing, holding no lock.
void step_aside() {
  std::this_thread::yield();
  if (const std::function<void()> stepped_aside = step_aside_hook().get()) stepped_aside();
}

void copy_queue(Listing& l) {
  using Queue = std::unordered_map<std::string, PendingDownload>;
  std::optional<std::uint64_t> copied_version;
  // The next row to copy: valid while the queue is as it was at the last
  // turn (same version), as nothing changed it.
  Queue::const_iterator next;
  for (int restarts = 0;;) {
    bool done = false;
    PENDING_DOWNLOADS.read_with_version([&](const Queue& pending, std::uint64_t version) {
      if (copied_version != version) {
        // Started, or changed since the last turn: from its first row.
        if (copied_version) ++restarts;
        l.text.clear();
        l.rows.clear();
        l.text.reserve(pending.size() * kTextPerRow);
        l.rows.reserve(pending.size());
        next = pending.begin();
        copied_version = version;
      }
      const bool last_try = restarts + 1 >= kCopyTries;
      for (std::size_t turn = 0; next != pending.end(); ++next, ++turn) {
        if (!last_try && turn >= kRowsPerCopyTurn) return;
        const auto& [id, d] = *next;  // a braced list is evaluated in order, so the fields lie in this order
        l.rows.push_back(ListedRow{d.seq, d.total_size, l.put(d.filename), l.put_optional(d.folder_name),
                                   l.put_optional(d.history_id), l.put(d.mimetype), l.put_optional(d.rel_path),
                                   l.put(id)});
        if (l.rows.size() == 1) copy_hook()();
      }
      done = true;
    });
    if (done) return;
    step_aside();
  }
}

Listing take_listing() {
  transfer_tables::wait_while_queue_held();  // a listing as the program starts lists the whole saved queue
  Listing l;
  copy_queue(l);
  // Rows served or paused are few: their tables are copied whole.
  OUTGOING_PROGRESS.read([&](const auto& served) { l.served.insert(served.begin(), served.end()); });
  PAUSED_OUTGOING.read([&](const auto& paused) { l.paused.insert(paused.begin(), paused.end()); });
  return l;
}

Global<std::function<void()>>& step_aside_hook() {
  static Global<std::function<void()>> hook;
  return hook;
}

}  // namespace

// Written straight as text, keys in ascending byte order, from a copy of the
// tables: a queue of thousands made a document tree of as many objects per
// call, and building and freeing it held up the requests behind it. What is
// left still takes a few milliseconds for ten thousand rows, so it steps
// aside every kRowsPerTurn rows, holding no lock.
RouteReply download_info() {
  Listing listing = take_listing();
  auto& rows = listing.rows;
  // Sorted as (seq, place in the copy) pairs: sorting the rows themselves
  // moved 10,000 rows of a hundred bytes, all in one stretch. Ties keep the
  // copy's order, as a stable sort would.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t n = 0; n < rows.size(); ++n) order.emplace_back(rows[n].seq, n);
  std::sort(order.begin(), order.end());
  std::string out;
  out.reserve(64 + rows.size() * 320);
  out += R"({"downloads":[)";
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (n > 0 && n % kRowsPerTurn == 0) step_aside();
    const ListedRow& d = rows[order[n].second];
    const std::string_view id = listing.of(d.transfer_id);
    out += n == 0 ? R"({"filename":)" : R"(,{"filename":)";
    append_string(out, listing.of(d.filename));
    out += R"(,"folder_name":)";
    append_optional(out, listing.optional_of(d.folder_name));
    out += R"(,"history_id":)";
    append_optional(out, listing.optional_of(d.history_id));
    out += R"(,"mimetype":)";
    append_string(out, listing.of(d.mimetype));
    out += listing.paused.contains(id) ? R"(,"paused":true,"rel_path":)" : R"(,"paused":false,"rel_path":)";
    append_optional(out, listing.optional_of(d.rel_path));
    out += R"(,"served":)";
    const auto served = listing.served.find(id);
    append_number(out, served == listing.served.end() ? 0 : served->second);
    out += R"(,"total_size":)";
    append_number(out, d.total_size);
    out += R"(,"transfer_id":)";
    append_string(out, id);
    out += '}';
  }
  out += R"(],"success":true,"tcp_port":)";
  append_number(out, TCP_DATA_PORT.get());
  out += '}';
  return RouteReply{200, std::move(out)};
}

void set_listing_step_aside_for_testing(std::function<void()> hook) { step_aside_hook().set(std::move(hook)); }

void set_listing_copy_hook_for_testing(std::function<void()> hook) {
  copy_hook() = hook ? std::move(hook) : [] {};
}

RouteReply download_done(const nlohmann::ordered_json& body) {
  std::string id;
  if (body.is_object()) {
    auto it = body.find("transfer_id");
    if (it != body.end() && it->is_string()) id = it->get<std::string>();
  }
  // The phone has every byte: the row of the file ends here, or the sweep
  // of stale rows would mark a delivered file failed.
  if (auto finished = transfer_tables::finish_download(id); finished && finished->history_id)
    transfer_history::patch_history(transfer_history::history_row_named(*finished->history_id), "successful");
  (void)transfer_tables::save_after_removal(id);
  return RouteReply{200, R"({"success":true})"};
}

nlohmann::json outgoing_rows() {
  nlohmann::json rows = nlohmann::json::array();
  for (const transfer_tables::QueuedEntry& e : transfer_tables::queue_snapshot()) {
    rows.push_back({{"filename", e.download.filename},
                    {"folder_name", optional_text(e.download.folder_name)},
                    {"paused", e.paused},
                    {"served", e.served},
                    {"total_size", e.download.total_size},
                    {"transfer_id", e.download.transfer_id}});
  }
  return rows;
}

std::expected<void, std::string> cancel_and_save(const std::string& transfer_id) {
  transfer_tables::cancel_outgoing(transfer_id);
  auto saved = transfer_tables::save_pending_transfers_or_warn();
  if (!saved)
    return std::unexpected("The transfer was cancelled, but the queue could not be saved: " + saved.error());
  return {};
}

std::expected<void, std::string> reorder_and_save(const std::vector<std::string>& order) {
  transfer_tables::reorder_outgoing(order);
  auto saved = transfer_tables::save_pending_transfers_or_warn();
  if (!saved)
    return std::unexpected("The new order holds for now, but the queue could not be saved: " + saved.error());
  return {};
}

}  // namespace hl::transfer
