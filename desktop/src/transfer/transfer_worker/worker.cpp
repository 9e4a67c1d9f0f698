#include "transfer/transfer_worker/worker.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <string_view>
#include <thread>

#include "core/json.hpp"
#include "http/backend.hpp"
#include "lib/app_state.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "logging/console.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "state/env.hpp"
#include "state/receive_dir.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/queue_file.hpp"
#include "transfer/transfer_tables/ranges.hpp"

namespace hl::transfer_worker {
namespace fs = std::filesystem;
namespace {

std::string failed_payload(const std::string& transfer_id, const std::optional<std::string>& history_id) {
  return nlohmann::json{{"history_id", history_id ? nlohmann::json(*history_id) : nlohmann::json(nullptr)},
                        {"transfer_id", transfer_id}}
      .dump();
}

std::int64_t file_age_reference(const fs::file_time_type& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

std::int64_t setting_number(std::string_view name, std::int64_t fallback) {
  const std::string text = env_or_baked(name, "");
  if (text.empty()) return fallback;
  try {
    const long long v = std::stoll(text);
    return v > 0 ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

// Forgets what `table` and `stalled` hold of transfers that are no longer in
// `snapshot`, in one pass over each (a cycle sees the whole queue).
template <class Table, class Snapshot>
void forget_gone(Table& table, std::unordered_set<std::string>& stalled, const std::vector<Snapshot>& snapshot) {
  std::unordered_set<std::string_view> live;
  live.reserve(snapshot.size());
  for (const auto& e : snapshot) live.insert(e.transfer_id);
  std::erase_if(table, [&](const auto& kv) { return !live.contains(kv.first); });
  std::erase_if(stalled, [&](const auto& id) { return !table.contains(id); });
}

// A row's change, sent as the signed-in account.
void update_status(const std::string& record_id, std::string_view status) {
  transfer_history::patch_history(transfer_history::history_row_named(record_id), status);
}

}  // namespace

WorkerDeps default_worker_deps() {
  WorkerDeps d;
  d.now_seconds = [] { return unix_seconds_now(); };
  d.save_queue = [] { return transfer_tables::save_pending_transfers(); };
  d.temp_dir = [] { return transfer_tables::stream_temp_dir(); };
  d.return_free_memory = [] { platform::return_free_memory(); };
  return d;
}

std::vector<OutgoingSnapshot> collect_outgoing_snapshot() {
  std::vector<OutgoingSnapshot> out;
  for (const transfer_tables::QueuedEntry& e : transfer_tables::queue_snapshot())
    out.push_back({e.download.transfer_id, e.download.history_id, e.download.seq, e.served, e.paused});
  return out;
}

std::vector<IncomingSnapshot> collect_incoming_snapshot() {
  std::vector<IncomingSnapshot> out;
  for (const auto& [id, stream] : transfer_tables::incoming_entries())
    out.push_back({id, transfer_tables::received_byte_count(stream.received_ranges), stream.history_id});
  return out;
}

// "Z", not "+00:00": the cutoff travels in a query string, where "+" would
// read as a space.
std::string sweep_cutoff(std::int64_t unix_seconds) { return utc_date_time(unix_seconds) + "Z"; }

TransferWorker::TransferWorker(WorkerDeps deps) : deps_(std::move(deps)) {}

void TransferWorker::start() { next_sweep_ = deps_.now_seconds() + kFirstSweepAfter; }

void TransferWorker::cycle() {
  const std::int64_t now = deps_.now_seconds();
  if (now >= next_sweep_) {
    next_sweep_ = now + kSweepEvery;
    sweep(now);
  }
  watch_outgoing(now);
  watch_incoming(now);
  auto saved = deps_.save_queue();
  // Said once per new reason, not every 15 s.
  const std::string error = saved ? std::string() : saved.error();
  if (!error.empty() && error != last_save_error_) say_warn("The outgoing queue could not be saved: " + error);
  last_save_error_ = error;
  if (!moved_ && deps_.return_free_memory) deps_.return_free_memory();
  moved_ = false;
}

bool TransferWorker::note_progress(std::unordered_map<std::string, Seen>& table,
                                   std::unordered_set<std::string>& stalled, const std::string& id,
                                   std::uint64_t count, std::int64_t now) {
  auto it = table.find(id);
  if (it == table.end()) {
    table[id] = {count, now};
    return false;
  }
  if (it->second.count == count) return false;
  moved_ = true;
  it->second = {count, now};
  return stalled.erase(id) > 0;
}

void TransferWorker::watch_outgoing(std::int64_t now) {
  const auto beat = phone_presence::last_seen();
  const bool present = beat && now - *beat < kPresentWithin;
  std::vector<OutgoingSnapshot> snapshot = collect_outgoing_snapshot();
  std::stable_sort(snapshot.begin(), snapshot.end(),
                   [](const OutgoingSnapshot& a, const OutgoingSnapshot& b) { return a.seq < b.seq; });
  std::optional<std::string> head;
  for (const auto& e : snapshot)
    if (!e.paused) {
      head = e.transfer_id;
      break;
    }

  std::vector<const OutgoingSnapshot*> stalled_list, resumed_list, given_up;
  for (const auto& e : snapshot) {
    if (note_progress(outgoing_, outgoing_stalled_, e.transfer_id, e.served, now)) resumed_list.push_back(&e);
    // While the phone is here only the head of the queue ages; a paused entry never does.
    if (e.paused || (present && head != e.transfer_id)) {
      outgoing_[e.transfer_id].since = now;
      continue;
    }
    const std::int64_t idle = now - outgoing_[e.transfer_id].since;
    if (idle > kOutgoingGivenUpAfter) given_up.push_back(&e);
    else if (idle > kStalledAfter && outgoing_stalled_.insert(e.transfer_id).second) stalled_list.push_back(&e);
  }
  forget_gone(outgoing_, outgoing_stalled_, snapshot);

  for (const auto* e : stalled_list)
    if (e->history_id) update_status(*e->history_id, "paused");
  for (const auto* e : resumed_list)
    if (e->history_id) update_status(*e->history_id, "running");
  for (const auto* e : given_up) {
    transfer_tables::give_up_outgoing(e->transfer_id);
    outgoing_.erase(e->transfer_id);
    outgoing_stalled_.erase(e->transfer_id);
    out_line("⏱️ transfer " + e->transfer_id + " abandoned too long - failed + removed from queue");
    emit_event("hl:transfer-failed", failed_payload(e->transfer_id, e->history_id));
  }
}

void TransferWorker::watch_incoming(std::int64_t now) {
  const std::vector<IncomingSnapshot> snapshot = collect_incoming_snapshot();
  std::vector<const IncomingSnapshot*> stalled_list, resumed_list, given_up;
  for (const auto& e : snapshot) {
    if (note_progress(incoming_, incoming_stalled_, e.transfer_id, e.received, now)) resumed_list.push_back(&e);
    const std::int64_t idle = now - incoming_[e.transfer_id].since;
    if (idle > kIncomingGivenUpAfter) given_up.push_back(&e);
    else if (idle > kStalledAfter && incoming_stalled_.insert(e.transfer_id).second) stalled_list.push_back(&e);
  }
  forget_gone(incoming_, incoming_stalled_, snapshot);

  for (const auto* e : stalled_list)
    if (e->history_id) update_status(*e->history_id, "paused");
  for (const auto* e : resumed_list)
    if (e->history_id) update_status(*e->history_id, "running");
  for (const auto* e : given_up) {
    {
      // In the upload's turn: a complete or a range under way finishes first.
      const transfer_tables::UploadTurn turn(e->transfer_id);
      if (auto removed = transfer_tables::take_incoming(e->transfer_id)) {
        std::error_code ec;
        fs::remove(removed->temp_path, ec);
      }
    }
    incoming_.erase(e->transfer_id);
    incoming_stalled_.erase(e->transfer_id);
    if (e->history_id) update_status(*e->history_id, "failed");
    emit_event("hl:transfer-failed", failed_payload(e->transfer_id, e->history_id));
  }
}

void TransferWorker::remove_leftover_files(std::int64_t now, const std::unordered_set<std::string>& live) {
  const fs::path dir = deps_.temp_dir();
  // The uploads' files are named by the one scheme of temporary files: those
  // of a run that is gone go at once (nothing resumes them).
  (void)platform::remove_temp_leftovers(dir, {.earlier_plain_names = true});
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;  // links are not followed: a link itself is not removed
    if (live.contains(it->path().string())) continue;
    // One of this run that no upload owns (given up, or its removal failed)
    // goes now; any other name is one of a version before, named by the
    // upload alone, which goes once no upload may still wait for it.
    if (!platform::temp_name_of_this_process(it->path().filename().native())) {
      const auto written = it->last_write_time(fec);
      if (fec || file_age_reference(written) >= now - kStaleAfter) continue;
    }
    // Announced again since the list of live files was taken: kept.
    (void)transfer_tables::remove_unowned_temp_file(it->path());
  }
}

void TransferWorker::sweep_leftovers() {
  std::unordered_set<std::string> live_files;
  for (const auto& [id, stream] : transfer_tables::incoming_entries()) live_files.insert(stream.temp_path.string());
  // Every leftover file of an upload that no live upload owns, whatever its name.
  remove_leftover_files(deps_.now_seconds(), live_files);
  // The hidden copies of a move to another drive that its process did not
  // live to finish: a move stages its copy in the folder the file lands in,
  // which may be a folder of the receive folder.
  (void)platform::remove_temp_leftovers(effective_receive_dir(), {.folder_levels = kSweptFolderLevels});
}

void TransferWorker::sweep(std::int64_t now) {
  sweep_leftovers();
  // Rows still in use: those of the live uploads and of the queued files.
  std::unordered_set<std::string> in_use;
  for (const auto& [id, stream] : transfer_tables::incoming_entries())
    if (stream.history_id) in_use.insert(*stream.history_id);
  for (const auto& d : transfer_tables::queue_entries())
    if (d.history_id) in_use.insert(*d.history_id);

  const auto token = account_token();
  if (!token || token->empty()) return;
  const std::string pc = this_pc_uuid();
  if (pc.empty()) return;  // before start-up named this PC
  const std::string query = "/rest/v1/transfer_history?select=id&type=eq.file_transfer&status=in.(paused,running)"
                            "&timestamp=lt." + sweep_cutoff(now - kStaleAfter) + "&or=(sender_device.eq." + pc +
                            ",receiver_device.eq." + pc + ")&limit=200";
  auto reply = http::send(http::backend_request({supabase_url(), supabase_publishable_key(), *token}, "GET", query,
                                               std::nullopt, transfer_history::kHistoryTimeout));
  if (!reply || !reply->ok()) return;
  auto rows = parse_json(reply->body);
  if (!rows || !rows->is_array()) return;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    const std::string record = id->get<std::string>();
    if (in_use.contains(record)) continue;
    update_status(record, "failed");
  }
}

void run_transfer_worker() {
  const auto gap = std::chrono::milliseconds(setting_number("HL_TRANSFER_CYCLE_MS", kCycleGap.count()));
  const std::int64_t scale = setting_number("HL_TRANSFER_CLOCK_SCALE", 1);
  WorkerDeps deps = default_worker_deps();
  if (scale > 1) {
    // A test clock: the worker's seconds pass `scale` times faster.
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t base = unix_seconds_now();
    deps.now_seconds = [started, base, scale] {
      const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      return base + real.count() * scale / 1000;
    };
  }
  TransferWorker worker(std::move(deps));
  // What an earlier run left behind goes now, not at the first sweep.
  worker.sweep_leftovers();
  worker.start();
  while (true) {
    std::this_thread::sleep_for(gap);
    worker.cycle();
  }
}

}  // namespace hl::transfer_worker
