#pragma once

// GET /health: anybody learns that the desktop is there; the paired phone's
// authenticated request is its heartbeat (or its goodbye) and gets the PC's
// status sealed under the session key. Also the presence event and the theme
// name the status reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/lan_http.hpp"

namespace hl::health {

struct HealthRequest {
  std::optional<std::string> token;        // x-hl-auth
  std::optional<std::string> device_uuid;  // x-device-uuid
  std::optional<std::string> bye;          // x-hl-bye
  std::optional<std::uint64_t> beat;       // x-hl-beat
  std::string peer;                        // "address:port" it came from
};

server::LanReply get_health(const std::string& pc_uuid, const HealthRequest& request);

// Emits hl:presence (null payload) when the application handle is stored.
void emit_presence();

// Keeps "light", "windows", "seafloor" or "graphite" in UI_THEME; anything else is "aurora".
void set_ui_theme(std::string_view theme);
std::string ui_theme();

// The status object the phone receives sealed, as compact JSON (exposed for tests).
std::string health_status_json(std::int64_t now, std::optional<double> battery_level, bool is_charging,
                               std::uint16_t mirror_port, std::string_view theme);

}  // namespace hl::health
