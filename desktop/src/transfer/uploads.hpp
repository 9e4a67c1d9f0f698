#pragma once

// Uploads from the phone: POST /transfer/init announces one (or resumes it),
// POST /transfer/{id}/complete moves the finished file into the receive
// folder, DELETE /transfer/{id} gives it up. The handlers work on parsed,
// authenticated requests and block (file system, backend), so the LAN server
// runs them on its handler pool. Every reply is 200 with a JSON object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/records.hpp"
#include "platform/file_io.hpp"
#include "server/route_reply.hpp"

namespace hl::transfer {

// 1 to 36 bytes (what the data port's header holds) of A-Z, a-z, 0-9, "-"
// and "_".
inline constexpr std::size_t kMaxTransferIdLength = 36;
bool is_valid_transfer_id(const std::string& transfer_id);

// The longest name of one file or folder, in bytes.
inline constexpr std::size_t kNameMax = 255;

// Room kept free on the disk of the temporary files: 5 % of it, at most this.
inline constexpr std::uint64_t kDiskMarginMax = std::uint64_t{1} << 30;
// What the open uploads (announced, not yet completed, aborted or given up)
// may hold together. A phone sends a folder's files a few at a time, and an
// interrupted upload stays open for the worker's three hours, so 1,024 leaves
// room for many interrupted sends while keeping the table, which every
// announcement walks, and the temporary folder small.
inline constexpr std::size_t kMaxOpenUploads = 1024;
// What they may still have to receive together (their disk space is taken at
// the announcement), besides a new one when no other still waits for a byte:
// a phone that announces and never sends cannot take more than this of the
// disk for hours, and a lone file of any size still goes through.
inline constexpr std::uint64_t kMaxOutstandingBytes = std::uint64_t{8} << 30;

RouteReply stream_init(const TransferInitRequest& request, const PairingSession& session);
RouteReply stream_complete(const std::string& transfer_id);
RouteReply stream_abort(const std::string& transfer_id);

// Waits until no complete runs any more, until `deadline` at most; false when
// one still ran then. Quitting calls it, so that a file being put in place is
// not cut short.
bool wait_for_completes(std::chrono::steady_clock::time_point deadline);

}  // namespace hl::transfer
