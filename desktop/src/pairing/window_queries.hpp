#pragma once

// The answers to the window's questions about the paired phone and pairing:
// the connection status, the paired device list, the pairing QR payload, and
// the order of the steps that forget a deleted account. Each answers JSON text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/records.hpp"

namespace hl::pairing {

// The phone counts as connected while its last heartbeat is less than this old.
inline constexpr std::int64_t kConnectedWindowS = 45;

// Whether the paired phone counts as connected (session held, heartbeat known,
// less than 45 s old; a heartbeat from the future counts as connected).
bool phone_connected(std::int64_t now_s);

struct ServerStatusInput {
  std::string pc_uuid;
  std::string start_lan_ip;  // the address chosen at start-up
  std::uint16_t port = 0;
};

std::string get_server_status(const ServerStatusInput& input);
std::string get_connection_status();
std::string get_connected_device_info();
std::string get_paired_devices();

// The pairing QR payload for this PC; records its code for the pairing
// handler. "No LAN IP found" when `lan_ip` is none.
std::expected<PairingQrPayload, std::string> build_pairing_qr(std::uint16_t port, const std::string& pc_uuid,
                                                              const std::string& pc_name,
                                                              const std::optional<std::string>& lan_ip);
// As a JSON object with keys in ascending order (get_pairing_qr) / as a JSON
// string holding the record's compact JSON (generate_qr_code).
std::string pairing_qr_object(const PairingQrPayload& payload);
std::string pairing_qr_text(const PairingQrPayload& payload);

// A version 4 UUID, hyphenated lower case; none when the generator fails.
std::optional<std::string> random_uuid_v4();

}  // namespace hl::pairing
