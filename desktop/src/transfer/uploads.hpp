#pragma once

// Uploads from the phone: POST /transfer/init announces one (or resumes it),
// POST /transfer/{id}/complete moves the finished file into the receive
// folder, DELETE /transfer/{id} gives it up. The handlers work on parsed,
// authenticated requests and block (file system, backend), so the LAN server
// runs them on its handler pool. Every reply is 200 with a JSON object.

#include <filesystem>
#include <string>

#include "core/records.hpp"
#include "server/route_reply.hpp"

namespace hl::transfer {

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_transfer_id(const std::string& transfer_id);

RouteReply stream_init(const TransferInitRequest& request, const PairingSession& session);
RouteReply stream_complete(const std::string& transfer_id);
RouteReply stream_abort(const std::string& transfer_id);

}  // namespace hl::transfer
