#include "transfer/downloads.hpp"

#include "lib/globals.hpp"
#include "transfer_history/history.hpp"
#include "transfer_tables/outgoing.hpp"
#include "transfer_tables/queue_file.hpp"

namespace hl::transfer {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

RouteReply download_info() {
  nlohmann::json rows = nlohmann::json::array();
  for (const QueuedEntry& e : queue_snapshot()) {
    const PendingDownload& d = e.download;
    rows.push_back({{"filename", d.filename},
                    {"folder_name", optional_text(d.folder_name)},
                    {"history_id", optional_text(d.history_id)},
                    {"mimetype", d.mimetype},
                    {"paused", e.paused},
                    {"rel_path", optional_text(d.rel_path)},
                    {"served", e.served},
                    {"total_size", d.total_size},
                    {"transfer_id", d.transfer_id}});
  }
  return RouteReply{200, dump({{"downloads", rows}, {"success", true}, {"tcp_port", TCP_DATA_PORT.get()}})};
}

RouteReply download_done(const nlohmann::ordered_json& body) {
  std::string id;
  if (body.is_object()) {
    auto it = body.find("transfer_id");
    if (it != body.end() && it->is_string()) id = it->get<std::string>();
  }
  // The phone has every byte: the row of the file ends here, or the sweep
  // of stale rows would mark a delivered file failed.
  if (auto finished = finish_download(id); finished && finished->history_id)
    patch_history(history_row_named(*finished->history_id), "successful");
  (void)save_after_removal(id);
  return RouteReply{200, R"({"success":true})"};
}

nlohmann::json outgoing_rows() {
  nlohmann::json rows = nlohmann::json::array();
  for (const QueuedEntry& e : queue_snapshot()) {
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
  cancel_outgoing(transfer_id);
  auto saved = save_pending_transfers_or_warn();
  if (!saved)
    return std::unexpected("The transfer was cancelled, but the queue could not be saved: " + saved.error());
  return {};
}

std::expected<void, std::string> reorder_and_save(const std::vector<std::string>& order) {
  reorder_outgoing(order);
  auto saved = save_pending_transfers_or_warn();
  if (!saved)
    return std::unexpected("The new order holds for now, but the queue could not be saved: " + saved.error());
  return {};
}

}  // namespace hl::transfer
