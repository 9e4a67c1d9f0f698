/*
 * Answers the health request according to what the caller can prove, and holds the theme name that
 * the sealed status reports. A request passes the token check first; without a token it gets a
 * short public reply, with a refused one a 403. An accepted request is either a goodbye, answered
 * at once, or a heartbeat, which is stamped before the status is gathered and sealed. The page's
 * command writes the theme to a global, and the next heartbeat reads it from there.
 */
#include "health/health.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/system.hpp"
#include "server/deps.hpp"
#include "server/lan_auth.hpp"
#include "server/raw_connection.hpp"
#include "server/wire.hpp"
#include "health/feature.hpp"

namespace hl::health {

using server::LanReply;
using server::now_seconds;
using server::server_deps;
namespace {

constexpr std::string_view kService = "Harborlume Desktop";
// Seconds since the previous heartbeat from which a new one counts as a return: after 8 the page
// hears nothing, after 9 it gets hl:presence again.
constexpr std::int64_t kPresenceGapS = 9;

// The theme name the health reply reports: "aurora", "light", "windows",
// "seafloor" or "graphite".
Global<std::string> UI_THEME{"aurora"};

LanReply reply(int status, const nlohmann::json& body) { return LanReply::json(status, body.dump()); }

// A refused token (403) and a failed seal (503) share this body, so only the status code tells
// them apart.
LanReply unavailable(int status) { return reply(status, {{"auth", 3}, {"status", "unavailable"}}); }

// The PC's battery as the health reply reports it.
struct BatteryReading {
  std::optional<double> level;  // percent, none when unknown or no battery
  bool charging = false;
};

// A missing reading, or a flag of 128 or more, gives no level and not charging, whatever the other
// fields hold. A percentage of 255 drops the level alone, so a reading can be charging without a
// level.
BatteryReading read_battery() {
  auto power = platform::power_status();
  if (!power || power->battery_flag >= 128) return {};
  BatteryReading reading;
  if (power->battery_life_percent != 255) reading.level = static_cast<double>(power->battery_life_percent);
  reading.charging = power->ac_line_status == 1;
  return reading;
}

}  // namespace

void emit_presence() { emit_event("hl:presence", "null"); }

void set_ui_theme(std::string_view theme) {
  // "aurora" is absent because it is the fallback. The comparison is exact, so "Graphite" also
  // ends as "aurora".
  static constexpr std::array<std::string_view, 4> kept = {"light", "windows", "seafloor", "graphite"};
  std::string_view chosen = "aurora";
  for (std::string_view name : kept)
    if (theme == name) chosen = name;
  UI_THEME.set(std::string(chosen));
}

std::string ui_theme() { return UI_THEME.get(); }

std::string health_status_json(std::int64_t now, std::optional<double> battery_level, bool is_charging,
                               std::uint16_t mirror_port, std::string_view theme) {
  // The json object sorts its keys, so the text comes out in alphabetical order however this list
  // is written. battery_level starts as null so that the key is present even without a reading.
  nlohmann::json status = {{"auth", 3},
                           {"authed", true},
                           {"battery_level", nullptr},
                           {"is_charging", is_charging},
                           {"mirror_port", mirror_port},
                           {"service", kService},
                           {"status", "ok"},
                           {"theme", theme},
                           {"timestamp", now}};
  if (battery_level) status["battery_level"] = *battery_level;
  return status.dump();
}

LanReply get_health(const std::string& pc_uuid, const HealthRequest& request) {
  std::optional<std::string> token = request.token;
  // An empty header counts as no token; otherwise it would be answered with 403 instead of the
  // public reply.
  if (token && token->empty()) token.reset();
  auto pairing =
      server::check_lan_token(token, request.device_uuid, pc_uuid, std::string("GET"), "/health", request.peer);
  if (!pairing) {
    if (!token)
      return reply(200, {{"auth", 3}, {"service", kService}, {"status", "ok"}, {"timestamp", now_seconds()}});
    return unavailable(403);
  }

  // Just the exact value "1" is a goodbye; "true" goes on as an ordinary heartbeat. Returning here
  // keeps the goodbye from being stamped as a fresh contact.
  if (request.bye == "1") {
    phone_presence::phone_left();
    emit_presence();
    return reply(200, {{"auth", 3}, {"bye", true}, {"status", "ok"}});
  }

  const std::int64_t now = now_seconds();
  // Stamps this heartbeat and hands back the one before it, which is empty on first contact or
  // after a goodbye. The stamp precedes the sealing, so a 503 below still counts as contact.
  const std::optional<std::int64_t> before =
      phone_presence::phone_seen({.proof = phone_presence::Proof::heartbeat, .at = now});
  if (!before || now - *before >= kPresenceGapS) emit_presence();
  // Stored as it came: a request without an interval replaces an earlier one with none.
  HEARTBEAT_INTERVAL.set(request.beat);

  const server::ServerDeps deps = server_deps();
  const BatteryReading battery = read_battery();
  const std::string status =
      health_status_json(now, battery.level, battery.charging, MIRROR_INGEST_PORT.get(), ui_theme());

  auto key = E2E_SESSION_KEY.get();
  if (!key) return unavailable(503);
  Nonce12 nonce{};
  // A missing key or a failed nonce returns before next_envelope_seq() is called, so neither uses
  // up a sequence number.
  if (!deps.random_nonce(nonce)) return unavailable(503);
  auto sealed = seal_envelope_with(*key, nonce, deps.now_ms(), as_bytes(status), next_envelope_seq());
  if (!sealed) return unavailable(503);
  nlohmann::json body = {{"auth", 3}, {"service", kService}, {"status", "ok"}};
  // Parsed back so that the envelope sits in the reply as an object, not as a quoted string.
  body["sealed"] = nlohmann::json::parse(server::envelope_to_json(*sealed));
  return reply(200, body);
}

}  // namespace hl::health

namespace hl::health {
namespace {

Answer body_set_ui_theme(const CommandContext& c) {
  // Index 0 is the "theme" entry of kTheme below; the two must stay in step.
  set_ui_theme(c.args.str(0));
  return "null";
}

}  // namespace

server::RouteTable routes() {
  using server::BodyKind, server::RouteProof;
  // Anyone may ask; the reply says more only to a request with a valid token.
  return {{.id = server::Route::health, .name = "GET /health", .method = "GET", .segments = {"health"},
           .exact = false, .body = BodyKind::none, .body_limit = server::kNoBodyLimit,
           .headers = server::RouteHeaders::beat, .proof = RouteProof::none,
           .handler = [](const server::RouteContext&, const server::RoutedRequest& r,
                         const std::optional<PairingSession>&) -> std::optional<LanReply> {
             const server::LanRequest& req = *r.request;
             return get_health(this_pc_uuid(), HealthRequest{.token = req.header("x-hl-auth"),
                                                             .device_uuid = req.header("x-device-uuid"),
                                                             .bye = req.header("x-hl-bye"),
                                                             .beat = r.beat,
                                                             .peer = req.peer});
           }}};
}

// The arguments of its commands, by their keys.
constexpr ArgSpec kTheme[] = {{"theme", ArgType::string}};

PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"set_ui_theme", sync, kTheme, kNoState, as_task, prompt, body_set_ui_theme},
  };
}

}  // namespace hl::health
