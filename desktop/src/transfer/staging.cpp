/*
 * Turns a send from the window into entries of the outgoing queue, which the phone then fetches.
 * The paths, preset or picked, are expanded into single files, and the whole list is checked
 * before the first is queued; then each file gets its transfer id, chunk plan and place. Once all
 * are queued, their history rows go to the backend together, the queue is saved and this PC's LAN
 * address is announced. Picker, ids, clock and address look-up come from a replaceable set of
 * functions, copied once per send so that a batch keeps the same set throughout.
 */
#include "transfer/staging.hpp"

#include <cmath>
#include <system_error>

#include "core/encoding.hpp"
#include "core/global.hpp"
#include "core/json.hpp"
#include "http/backend.hpp"
#include "lib/app_state.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "platform/pickers.hpp"
#include "state/config.hpp"
#include "state/env.hpp"
#include "state/lan.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/queue_file.hpp"

namespace hl::transfer {
namespace fs = std::filesystem;
namespace {

Global<StagingDeps>& deps_slot() {
  static Global<StagingDeps> slot{default_staging_deps()};
  return slot;
}

// For names shown or sent as text: bytes that are not UTF-8 are replaced, so the result may no
// longer open the file. The entry's own path is kept for that.
std::string lossy(const fs::path& p) { return utf8_lossy(std::string_view(p.native())); }

std::string name_of(const fs::path& p) { return lossy(p.filename()); }

// A path the window hands over with a trailing "/" still names its folder.
fs::path without_trailing_separator(fs::path p) {
  // The filename() of "/a/Docs/" is empty, which would lose the folder's name. "/a/Docs//" becomes
  // "/a/Docs", while "/" alone stays as it is.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

constexpr std::uint64_t k50MiB = 52'428'800;
constexpr std::uint64_t k500MiB = 524'288'000;
constexpr std::uint64_t k25MiB = 26'214'400;

}  // namespace

StagingDeps default_staging_deps() {
  StagingDeps d;
  d.pick = [](bool folders, const std::string& title) {
    return platform::pick_paths({.title = title, .folders = folders, .multiple = true});
  };
  d.new_uuid = [] { return new_uuid_v4(); };
  d.now_seconds = [] { return unix_seconds_now(); };
  d.lan_ip = [] { return pick_lan_ipv4(); };
  return d;
}

StagingDeps staging_deps() { return deps_slot().get(); }
void set_staging_deps(StagingDeps deps) { deps_slot().set(std::move(deps)); }

// Adds the regular files below folder to out. At every level folder_name stays that of the folder
// the user chose, while the relative path starts at root: for /a/Docs with root /a, the file
// /a/Docs/x/b.txt gets folder_name "Docs" and the relative path "Docs/x/b.txt".
void walk_send_folder(const fs::path& folder, const std::string& folder_name, const fs::path& root, int depth,
                      std::vector<SendEntry>& out) {
  // Links to folders are followed, so a link back to a parent would lead round in circles without
  // this bound. Files that lie deeper are left out without an error.
  if (depth <= 0) return;
  // The error_code overloads keep a folder that cannot be read, or whose listing breaks off
  // midway, from throwing: what was found so far stays in the list.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code sec;
    const auto st = fs::status(p, sec);  // links followed
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk_send_folder(p, folder_name, root, depth - 1, out);
    } else if (fs::is_regular_file(st)) {
      const fs::path rel = p.lexically_relative(root);
      // The comparison is of the path text alone, without resolving links. If it gives nothing, or
      // leads out of root, the bare file name is used.
      std::string rel_text = rel.empty() || *rel.begin() == ".." ? name_of(p) : lossy(rel);
      for (char& c : rel_text)
        if (c == '\\') c = '/';
      out.push_back({p, rel_text, folder_name});
    }
  }
}

std::vector<SendEntry> collect_send_files(const std::vector<fs::path>& paths) {
  std::vector<SendEntry> out;
  for (const fs::path& given : paths) {
    const fs::path path = without_trailing_separator(given);
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      std::string name = name_of(path);
      if (name.empty()) name = "folder";
      const fs::path parent = path.parent_path();
      // Relative paths normally begin at the parent, so that they keep the chosen folder's name.
      // "/" is its own parent and a bare "Docs" has an empty one; both serve as their own root,
      // and the file Docs/b.txt then goes as "b.txt".
      const fs::path root = parent.empty() || parent == path ? path : parent;
      walk_send_folder(path, name, root, kSendFolderDepth, out);
    } else if (fs::is_regular_file(st)) {
      out.push_back({path, name_of(path), std::nullopt});
    }
  }
  return out;
}

std::string content_type_for(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".zip" gets the general type.
  // Otherwise the text after the last dot counts: "a.tar.zip" is looked up as "zip".
  if (dot == std::string_view::npos || dot == 0 || filename == "..") return "application/octet-stream";
  const std::string_view ext = filename.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "application/octet-stream";
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},   {"png", "image/png"},      {"gif", "image/gif"},
      {"heic", "image/heic"},      {"mp4", "video/mp4"},     {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},     {"wav", "audio/wav"},      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  for (const auto& [e, type] : kTable)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// Below 50 MiB a file is one chunk of its own size; from there the chunks are 25 MiB, and from 500
// MiB on 50 MiB. A file of 60 MiB gives 60 / 25 = 2.4, rounded up to 3 chunks, the last one
// shorter; one of exactly 500 MiB gives 10.
ChunkPlan chunk_plan(std::uint64_t size) {
  const std::uint64_t chunk = size < k50MiB ? size : size < k500MiB ? k25MiB : k50MiB;
  // Only an empty file gets here: it has no chunks, and the division below would be by zero.
  if (chunk == 0) return {0, 0};
  const double chunks = std::ceil(static_cast<double>(size) / static_cast<double>(chunk));
  return {chunk, static_cast<std::uint64_t>(chunks)};
}

namespace {

// The paths to send: the ones the request names, or else the ones the user
// picks (none when the picker was closed).
std::expected<std::vector<fs::path>, std::string> paths_to_send(const SendRequest& request, const StagingDeps& deps) {
  std::vector<fs::path> paths;
  // An empty preset list counts as none given and opens the picker too.
  if (request.preset_paths && !request.preset_paths->empty()) {
    for (const auto& p : *request.preset_paths) paths.emplace_back(p);
    return paths;
  }
  auto picked = deps.pick(request.pick_folder, std::string(request.pick_folder ? kPickFoldersTitle : kPickFilesTitle));
  if (!picked) return std::unexpected(picked.error());
  // A closed picker is no error: paths stays empty, and the caller answers "No files selected".
  if (*picked) paths = std::move(**picked);
  return paths;
}

// The queue file holds paths as UTF-8 text: one path that is not would make
// the whole queue unsaveable, so the batch is refused before any of it is
// queued.
std::expected<void, std::string> refuse_paths_not_utf8(const std::vector<SendEntry>& entries) {
  for (const SendEntry& entry : entries)
    if (!is_valid_utf8(std::string_view(entry.path.native())))
      return std::unexpected("Cannot send " + lossy(entry.path) +
                             ": its path is not valid UTF-8 (rename it and send it again)");
  return {};
}

// Who the rows and the presence go as.
struct Sender {
  std::string access_token;
  std::string user_id;
};

// What staging the batch queued: the reply's files, their bytes, and each
// file's history row with its file name.
struct StagedBatch {
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t total = 0;
  // Filled together with row_names, one of each per file, because create_batch_history pairs
  // results and names by index.
  std::vector<transfer_history::HistoryRowRef> rows;
  std::vector<std::string> row_names;
};

// One file into the outgoing queue, its history row made (not yet sent).
std::expected<void, std::string> stage_file(const SendEntry& entry, const SendRequest& request,
                                            const Sender& sender, const StagingDeps& deps, StagedBatch& batch) {
  std::string filename = name_of(entry.path);
  if (filename.empty()) filename = "file_" + deps.new_uuid();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(entry.path, ec);
  if (ec) return std::unexpected("Cannot read " + filename + ": " + ec.message());
  batch.total += size;
  const std::string transfer_id = deps.new_uuid();
  const ChunkPlan plan = chunk_plan(size);
  out_line("📤 Staging " + filename + " (" + std::to_string(size) + " bytes, " + std::to_string(plan.total_chunks) +
           " chunks of " + std::to_string(plan.chunk_size / 1'048'576) + "MB) for download");
  PendingDownload d;
  d.transfer_id = transfer_id;
  d.filename = filename;
  d.mimetype = content_type_for(filename);
  d.total_size = size;
  d.total_chunks = plan.total_chunks;
  d.chunk_size = plan.chunk_size;
  d.file_path = entry.path;
  d.created_at = deps.now_seconds();
  d.folder_name = entry.folder_name;
  d.rel_path = entry.rel_path;
  // Listings follow this number. Taking it and moving the counter on is one step, so two sends at
  // once cannot get the same place.
  d.seq = NEXT_QUEUE_SEQ.fetch_add(1);
  // Queued before the row is made, so that the entry is there when the row's id comes back for it.
  // The callback holds its own copy of the transfer id, as it may outlive this call. After the
  // move d must not be read, hence the locals used below.
  transfer_tables::enqueue(std::move(d));

  batch.rows.push_back(
      transfer_history::make_history_row({sender.user_id, filename, entry.folder_name, this_pc_uuid(), request.target_device_uuid, size},
                       sender.access_token,
                       [transfer_id](const std::string& id) { transfer_tables::set_queued_history_id(transfer_id, id); }));
  batch.row_names.push_back(filename);
  batch.files.push_back({{"chunk_size", plan.chunk_size},
                         {"filename", filename},
                         {"size", size},
                         {"total_chunks", plan.total_chunks},
                         {"transfer_id", transfer_id}});
  return {};
}

// The rows go in a few batched inserts once every file is queued: one
// request per file made a large folder wait seconds for its reply.
void create_batch_history(const StagedBatch& batch) {
  const std::vector<transfer_history::InsertResult> inserted = transfer_history::create_history_rows(batch.rows);
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    switch (inserted[i].kind) {
      case transfer_history::InsertResult::Kind::request_failed: err_line("⚠️ History insert request failed: " + inserted[i].detail); break;
      case transfer_history::InsertResult::Kind::rejected: err_line("⚠️ History insert failed: " + inserted[i].detail); break;
      case transfer_history::InsertResult::Kind::inserted: out_line("📊 Transfer history created for " + batch.row_names[i]); break;
    }
  }
}

// The phone fetches the files from this PC's LAN address: it goes to the
// backend with the batch.
void announce_presence(const AppState& state, const http::BackendAuth& auth, const StagingDeps& deps) {
  // The address is looked up afresh first; if that finds none, current_lan_ip() is asked, and last
  // comes the address held in the state.
  std::string address = deps.lan_ip().value_or("");
  if (address.empty()) address = current_lan_ip().value_or(state.lan_ip);
  const nlohmann::json presence{{"p_device_uuid", this_pc_uuid()},
                                {"p_lan_endpoint", address + ":" + std::to_string(state.server_port)}};
  (void)http::send(http::backend_rpc(auth, "update_device_presence", presence.dump(), http::kDefaultTimeout));
}

}  // namespace

std::expected<std::string, std::string> send_files_to_device(const AppState& state, const SendRequest& request) {
  const StagingDeps deps = staging_deps();
  const auto paths = paths_to_send(request, deps);
  if (!paths) return std::unexpected(paths.error());
  // Nothing to send is an ordinary answer with success false, which the page can read; errors that
  // stop the batch go back as the unexpected value instead.
  const auto none = [](std::string_view error) {
    return nlohmann::json{{"error", std::string(error)}, {"files", nlohmann::json::array()}, {"success", false}}.dump();
  };
  if (paths->empty()) return none("No files selected");
  const std::vector<SendEntry> entries = collect_send_files(*paths);
  if (entries.empty()) return none("The selected folder is empty");
  if (auto utf8 = refuse_paths_not_utf8(entries); !utf8) return std::unexpected(utf8.error());

  // The window passes its own session; without one (a person driving the
  // command by hand) the rows and the presence go with the account this PC
  // is signed in with, rather than as an anonymous caller whose rows the
  // backend refuses.
  const Sender sender{request.access_token.empty() ? account_token().value_or("") : request.access_token,
                      request.user_id.empty() ? account_user_id().value_or("") : request.user_id};
  const http::BackendAuth auth{supabase_url(), supabase_publishable_key(), sender.access_token};
  StagedBatch batch;
  for (const SendEntry& entry : entries)
    if (auto staged = stage_file(entry, request, sender, deps, batch); !staged)
      return std::unexpected(staged.error());
  // From here on no reported failure changes the reply: the files are in the queue, so trouble
  // with the rows, the save or the presence leaves success true.
  create_batch_history(batch);
  out_line("✅ " + std::to_string(batch.files.size()) + " file(s) staged for download (" +
           std::to_string(batch.total) + " bytes total)");
  (void)transfer_tables::save_pending_transfers_or_warn();
  announce_presence(state, auth, deps);

  return nlohmann::json{{"files", batch.files}, {"success", true}, {"total_bytes", batch.total}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace hl::transfer
