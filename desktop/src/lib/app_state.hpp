#pragma once

// The managed application state, built once at start-up and copied into the
// LAN server thread, every LAN route and every command. A copy shares the one
// live AppSettings (the same Global), so a setting changed through any copy is
// seen by all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/global.hpp"
#include "core/records.hpp"

namespace hl {

// The live settings: one AppSettings behind its own mutex. Take a copy with
// get(), change a field with update(); never hold it across file I/O, except
// for the write of config.json itself (persist_settings).
using SharedSettings = std::shared_ptr<Global<AppSettings>>;

struct AppState {
  std::string pc_uuid;
  std::string pc_device_name;
  std::filesystem::path config_file;  // every later change of a setting is written here
  std::string lan_ip;                 // chosen at start; the live one is LAN_IP
  SharedSettings settings;
  std::uint16_t server_port = 0;
};

}  // namespace hl
