/*
 * Joins file transfer to the rest of the program: a table of LAN routes for the phone, a table of
 * commands for the window, and the steps run at start-up and at quitting. A phone request reaches
 * a handler, which gives no reply of its own without a pairing and otherwise hands the work to the
 * upload or download functions. A window command reaches a body function, which reads its
 * arguments by position and answers with JSON, an empty text or an error. Both sides work on the
 * same outgoing queue, whose restore thread is started and later joined here.
 */
#include "transfer/feature.hpp"

#include <filesystem>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "platform/pickers.hpp"
#include "transfer/downloads.hpp"
#include "transfer/staging.hpp"
#include "transfer/uploads.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/queue_file.hpp"
#include "transfer/transfer_worker/worker.hpp"

namespace hl::transfer {
namespace {

using server::LanReply;
using server::Route;
using server::RouteContext;
using server::RoutedRequest;
using Pairing = std::optional<PairingSession>;

// Writes compact JSON. File names on disk may hold bytes that are not UTF-8; the replace handler
// puts the replacement character in their place, where the default handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// ---- routes --------------------------------------------------------------------

std::optional<LanReply> on_init(const RouteContext&, const RoutedRequest& r, const Pairing& pairing) {
  if (!pairing) return std::nullopt;
  // The route layer has checked that the body is a JSON object; the record's
  // own rules are checked here, with the route layer's words.
  auto request = read_record<TransferInitRequest>(r.request->body);
  if (!request) return LanReply::text(400, "Request body deserialize error: " + request.error());
  return server::lan_reply(stream_init(*request, *pairing));
}

std::optional<LanReply> on_complete(const RouteContext&, const RoutedRequest& r, const Pairing& pairing) {
  if (!pairing) return std::nullopt;
  return server::lan_reply(stream_complete(r.param));
}

std::optional<LanReply> on_abort(const RouteContext&, const RoutedRequest& r, const Pairing& pairing) {
  if (!pairing) return std::nullopt;
  return server::lan_reply(stream_abort(r.param));
}

std::optional<LanReply> on_download_info(const RouteContext&, const RoutedRequest&, const Pairing& pairing) {
  if (!pairing) return std::nullopt;
  return server::lan_reply(download_info());
}

std::optional<LanReply> on_download_done(const RouteContext&, const RoutedRequest& r, const Pairing& pairing) {
  if (!pairing) return std::nullopt;
  auto body = parse_json(r.request->body);
  // A body that does not parse is passed on as JSON null, which names no transfer: the queue keeps
  // its rows and the phone still gets success.
  return server::lan_reply(download_done(body ? *body : nlohmann::ordered_json()));
}

// ---- commands --------------------------------------------------------------------

Answer body_pick_paths(const CommandContext& c) {
  const bool folders = c.args.boolean(0);
  auto picked = platform::pick_paths({.title = std::string(folders ? kPickFoldersTitle : kPickFilesTitle),
                                      .folders = folders,
                                      .multiple = true});
  // Two outcomes without paths are kept apart: a picker that failed gives the page an error, while
  // one the user closed holds no list and gives "[]".
  if (!picked) return std::unexpected(picked.error());
  nlohmann::json out = nlohmann::json::array();
  if (*picked)
    for (const auto& p : **picked) out.push_back(p.string());
  return dump(out);
}

Answer body_take_pending_send(const CommandContext&) {
  nlohmann::json out = nlohmann::json::array();
  // The exchange takes the waiting paths and leaves an empty list in one step, so a path is handed
  // to the page once and a second call with nothing new answers "[]".
  for (auto& p : SEND_WITH_PATHS.exchange({})) out.push_back(std::move(p));
  return dump(out);
}

Answer body_get_outgoing(const CommandContext&) { return dump(outgoing_rows()); }

Answer body_pause_outgoing(const CommandContext& c) {
  transfer_tables::pause_outgoing(c.args.str(0));
  return "";
}

Answer body_resume_outgoing(const CommandContext& c) {
  transfer_tables::resume_outgoing(c.args.str(0));
  return "";
}

Answer body_cancel_outgoing(const CommandContext& c) {
  // The cancel has already taken effect when this error comes back: it says that the queue file
  // could not be written, not that the transfer is still queued.
  if (auto r = cancel_and_save(c.args.str(0)); !r) return std::unexpected(r.error());
  return "";
}

Answer body_reorder_outgoing(const CommandContext& c) {
  if (auto r = reorder_and_save(c.args.strings(0)); !r) return std::unexpected(r.error());
  return "";
}

Answer body_send_files_to_device(const CommandContext& c) {
  // The numbers are positions in kSendFiles and must follow its order: the first three are all
  // strings, so swapping two there would mix up user, device and token without a type error. A
  // missing pickFolder counts as false.
  SendRequest request{c.args.str(0), c.args.str(1), c.args.str(2), c.args.opt_strings(3),
                      c.args.opt_boolean(4).value_or(false)};
  return send_files_to_device(c.state, request);
}

// The history lives at the backend, read and changed by the page itself; the
// native side keeps no list of its own.
Answer body_empty_list(const CommandContext&) { return "[]"; }
Answer body_null(const CommandContext&) { return ""; }
Answer body_success(const CommandContext&) { return R"({"success":true})"; }

}  // namespace

server::RouteTable routes() {
  using server::BodyKind, server::RouteProof, server::kNoBodyLimit;
  // Each asks for the phone's LAN token; an upload announcement may list many files.
  return {
      {.id = Route::transfer_init, .name = "POST /transfer/init", .method = "POST", .segments = {"transfer", "init"},
       .exact = true, .body = BodyKind::object_json, .body_limit = 1024 * 1024, .proof = RouteProof::lan_token,
       .handler = &on_init},
      {.id = Route::transfer_complete, .name = "POST /transfer/{transfer_id}/complete", .method = "POST",
       .segments = {"transfer", "{}", "complete"}, .exact = true, .body = BodyKind::none, .body_limit = kNoBodyLimit,
       .proof = RouteProof::lan_token, .handler = &on_complete},
      {.id = Route::transfer_abort, .name = "DELETE /transfer/{transfer_id}", .method = "DELETE",
       .segments = {"transfer", "{}"}, .exact = true, .body = BodyKind::none, .body_limit = kNoBodyLimit,
       .proof = RouteProof::lan_token, .handler = &on_abort},
      {.id = Route::download_info, .name = "GET /download_info", .method = "GET", .segments = {"download_info"},
       .exact = false, .body = BodyKind::none, .body_limit = kNoBodyLimit, .proof = RouteProof::lan_token,
       .handler = &on_download_info},
      {.id = Route::download_done, .name = "POST /download_done", .method = "POST", .segments = {"download_done"},
       .exact = false, .body = BodyKind::any_json, .body_limit = 64 * 1024, .proof = RouteProof::lan_token,
       .handler = &on_download_done},
  };
}

// The arguments of its commands, by their keys.
constexpr ArgSpec kPickFolder[] = {{"pickFolder", ArgType::boolean}};
constexpr ArgSpec kTransferId[] = {{"transferId", ArgType::string}};
constexpr ArgSpec kOrder[] = {{"order", ArgType::string_array}};
constexpr ArgSpec kSendFiles[] = {{"userId", ArgType::string},
                                  {"targetDeviceUuid", ArgType::string},
                                  {"supabaseJwt", ArgType::string},
                                  {"presetPaths", ArgType::optional_string_array},
                                  {"pickFolder", ArgType::optional_boolean}};
constexpr ArgSpec kId[] = {{"id", ArgType::string}};

// The two commands that may open a picker have no time limit, since the user can leave the dialog
// open for as long as they like. Sending also takes the managed state, for the server port and the
// fallback LAN address it announces.
PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"pick_paths", sync, kPickFolder, kNoState, as_task, unlimited, body_pick_paths},
      {"take_pending_send", sync, {}, kNoState, as_task, prompt, body_take_pending_send},
      {"get_outgoing", sync, {}, kNoState, as_task, prompt, body_get_outgoing},
      {"pause_outgoing", sync, kTransferId, kNoState, as_task, prompt, body_pause_outgoing},
      {"resume_outgoing", sync, kTransferId, kNoState, as_task, prompt, body_resume_outgoing},
      {"cancel_outgoing", sync, kTransferId, kNoState, as_task, prompt, body_cancel_outgoing},
      {"reorder_outgoing", sync, kOrder, kNoState, as_task, prompt, body_reorder_outgoing},
      {"send_files_to_device", async, kSendFiles, kState, on_pool, unlimited, body_send_files_to_device},
      {"get_recent_activity", async, {}, kNoState, as_task, prompt, body_empty_list},
      {"clear_recent_activity", async, {}, kNoState, as_task, prompt, body_null},
      {"get_transfer_history", async, {}, kNoState, as_task, prompt, body_empty_list},
      {"clear_transfer_history", async, {}, kNoState, as_task, prompt, body_success},
      {"remove_transfer_record", async, kId, kNoState, as_task, prompt, body_success},
  };
}

// The first bound becomes a point in time, the second stays a length that begins once the first
// wait is over. Time the completes did not use is therefore not passed on to the history rows: if
// they end after 5 seconds, the rows still get 10, not 35.
void finish_at_quit(QuitBounds bounds) {
  if (!wait_for_completes(std::chrono::steady_clock::now() + bounds.completes))
    say_warn("A received file was still being put in place when quitting; the phone can send it again");
  if (!transfer_history::flush_history(bounds.history_rows)) say_warn("Some transfer history rows were not sent before quitting");
}

namespace {
// Holds the thread between start and join. A std::thread that is still joinable when it is
// destroyed ends the program, so a started restore has to be joined before the statics go.
std::thread& queue_restore() {
  static std::thread t;  // only the main thread starts and joins it
  return t;
}
}  // namespace

void start_restoring_outgoing_queue() {
  // Assigning over a thread that is still joinable would end the program, so a second start needs
  // a wait_for_outgoing_queue in between.
  queue_restore() = transfer_tables::start_restoring_pending_transfers();
}

void wait_for_outgoing_queue() {
  // The check lets this be called when no restore was started, or again after the join; join() on
  // such a thread would throw.
  if (queue_restore().joinable()) queue_restore().join();
}

void start_setup_tasks() {
  spawn_detached("transfer worker", [] { transfer_worker::run_transfer_worker(); });
}

}  // namespace hl::transfer
