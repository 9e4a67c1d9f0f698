#pragma once

// The outgoing queue as the phone and the window see it: GET /download_info
// and POST /download_done for the phone, and the window's queue commands
// (list, pause, resume, cancel, reorder). Cancelling and reordering are saved
// to pending_downloads.json at once; a save that fails is reported.

#include <expected>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "server/route_reply.hpp"

namespace hl::transfer {

// {"downloads": [rows in queue order], "success": true, "tcp_port": port},
// written from a copy of the queue's tables, with no lock held.
RouteReply download_info();

// Takes the transfer off the queue and its tables, saves the queue; always
// {"success": true}.
RouteReply download_done(const nlohmann::ordered_json& body);

// The window's rows: filename, folder_name, paused, served, total_size,
// transfer_id, in queue order.
nlohmann::json outgoing_rows();

// The queue after a cancel or a reorder is written at once; the error text
// when it could not be.
std::expected<void, std::string> cancel_and_save(const std::string& transfer_id);
std::expected<void, std::string> reorder_and_save(const std::vector<std::string>& order);

}  // namespace hl::transfer
