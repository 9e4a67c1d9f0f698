/*
 * Answers the window's questions about the current pairing as JSON text and builds the payload for
 * the pairing QR code. The status queries fetch the last heartbeat first, then build the reply
 * inside one read of CURRENT_SESSION, so the session fields in a reply all belong to the same
 * pairing. Whether the phone counts as connected is decided in one helper, which keeps the answers
 * consistent with each other. Building a QR payload also records its code in the token table,
 * which is what lets a phone claim it later.
 */
#include "pairing/window_queries.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "lib/globals.hpp"
#include "pairing/pairing_tokens.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/random.hpp"
#include "server/deps.hpp"

namespace hl::pairing {
namespace {

using nlohmann::json;

// Must stay equal to kPairingTokenLifetimeMs (60'000 ms), or the expiry in the QR payload would
// disagree with the moment the token table stops accepting the code.
constexpr std::int64_t kQrLifetimeS = 60;

// Needs both a pairing and a heartbeat. The bound is strict: a heartbeat exactly kConnectedWindowS
// old already counts as offline, while one stamped later than now counts as connected.
bool connected(const std::optional<PairingSession>& session, const std::optional<std::int64_t>& heartbeat,
               std::int64_t now) {
  return session && heartbeat && now - *heartbeat < kConnectedWindowS;
}

// Keeps the key in the reply with a JSON null when there is no value, rather than leaving it out.
json nullable(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }
json nullable(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// The phone's presence is asked apart from the pairing, each value copied
// out under its own lock: never one global's lock held while taking another's.
bool phone_connected(std::int64_t now_s) {
  const auto heartbeat = phone_presence::last_seen();
  return connected(CURRENT_SESSION.get(), heartbeat, now_s);
}

std::string get_server_status(const ServerStatusInput& input) {
  const bool mdns_active = MDNS_ACTIVE.get();
  // The identity key first: its first use may create the key file, which is
  // never done while a lock is held.
  const Key32 identity = device_secret_key();
  const auto heartbeat = phone_presence::last_seen();
  const auto interval = HEARTBEAT_INTERVAL.get();
  return CURRENT_SESSION.read([&](const std::optional<PairingSession>& session) {
    std::string lan_ip = LAN_IP.get();
    if (lan_ip.empty()) lan_ip = input.start_lan_ip;
    json reply = {{"port", input.port},
                  {"lan_ip", lan_ip},
                  {"status", "running"},
                  {"mdns_active", mdns_active},
                  {"last_heartbeat", nullable(heartbeat)},
                  {"last_heartbeat_interval", nullable(interval)},
                  {"pc_uuid", input.pc_uuid}};
    // Only the public key computed from the identity goes into the reply; the secret itself must
    // stay out of it.
    reply["e2e_public_key"] = base64_encode(x25519_public_key(identity));
    if (session)
      reply["active_session"] = {{"device_name", session->device_name},
                                 {"paired_at", session->paired_at},
                                 {"user_email", session->user_email}};
    else
      reply["active_session"] = nullptr;
    return reply.dump();
  });
}

// There is one current session at most, so the counts are 0 or 1. A paired phone without a recent
// heartbeat still counts in total_devices, with the status offline.
std::string get_connection_status() {
  const std::int64_t now = server::now_seconds();
  const auto heartbeat = phone_presence::last_seen();
  return CURRENT_SESSION.read([&](const std::optional<PairingSession>& session) {
    const bool is_connected = connected(session, heartbeat, now);
    json reply;
    if (!session)
      reply = {{"connected_devices", 0}, {"has_paired_devices", false}, {"status", "no_devices"}, {"total_devices", 0}};
    else if (is_connected)
      reply = {{"connected_devices", 1}, {"has_paired_devices", true}, {"status", "connected"}, {"total_devices", 1}};
    else
      reply = {{"connected_devices", 0}, {"has_paired_devices", true}, {"status", "offline"}, {"total_devices", 1}};
    return reply.dump();
  });
}

std::string get_connected_device_info() {
  return CURRENT_SESSION.read([](const std::optional<PairingSession>& session) -> std::string {
    // The text is a JSON null, so the reply parses whether or not a phone is paired.
    if (!session) return "null";
    json reply = {{"battery_level", nullptr},
                  {"connection_type", "wifi"},
                  {"device_name", session->device_name},
                  {"last_seen", session->paired_at}};
    return reply.dump();
  });
}

std::string get_paired_devices() {
  const std::int64_t now = server::now_seconds();
  const auto heartbeat = phone_presence::last_seen();
  return CURRENT_SESSION.read([&](const std::optional<PairingSession>& session) -> std::string {
    if (!session) return "[]";
    const bool is_connected = connected(session, heartbeat, now);
    json entry = {{"device_name", session->device_name},
                  {"paired_at", session->paired_at},
                  {"phone_uuid", session->phone_uuid},
                  {"status", is_connected ? "connected" : "offline"},
                  {"user_email", session->user_email},
                  {"user_id", session->user_id}};
    // The explicit array call keeps the reply a list even with its single entry, matching the []
    // given when nothing is paired.
    return json::array({entry}).dump();
  });
}

std::optional<std::string> random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::fill_random(b)) return std::nullopt;
  // Sets the version and variant bits of a version 4 UUID and leaves the other bits random: 0xff
  // becomes 0x4f here, and 0xbf in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // The 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  const std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::expected<PairingQrPayload, std::string> build_pairing_qr(std::uint16_t port, const std::string& pc_uuid,
                                                              const std::string& pc_name,
                                                              const std::optional<std::string>& lan_ip) {
  // Checked before anything is drawn or recorded, so a failed build leaves no code in the token
  // table.
  if (!lan_ip) return std::unexpected("No LAN IP found");
  auto token = random_uuid_v4();
  std::array<std::uint8_t, 32> secret{};
  if (!token || !platform::fill_random(secret))
    return std::unexpected("The system random generator failed; the pairing code could not be made.");
  // Comes after both random draws have succeeded and before the payload is returned, so a code is
  // already known to the table by the time it can be shown.
  issue_pairing_token(*token, server::server_deps().now_ms());
  return PairingQrPayload{.pc_ip = *lan_ip,
                          .port = port,
                          .pc_uuid = pc_uuid,
                          .pc_device_name = pc_name,
                          .token = *token,
                          .session_token = hex_lower(secret),
                          .expires_at = server::now_seconds() + kQrLifetimeS};
}

std::string pairing_qr_object(const PairingQrPayload& payload) {
  // The record's fields as a generic object: keys in ascending order.
  return json(to_json_value(payload)).dump();
}

// Encodes twice: the payload becomes compact JSON text, and that text becomes a quoted, escaped
// JSON string. The reader must decode the string first to get the QR text, unlike with
// pairing_qr_object, which returns the object itself.
std::string pairing_qr_text(const PairingQrPayload& payload) { return json(write_compact(payload)).dump(); }

}  // namespace hl::pairing
