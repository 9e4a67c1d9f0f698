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

// This PC's id (config.json's pc_uuid): the one place the program keeps it.
// Start-up sets it once, before any thread that reads it starts; empty
// before that.
std::string this_pc_uuid();
void set_this_pc_uuid(std::string pc_uuid);

// This PC's id is not a member: it is this_pc_uuid() for every copy.
struct AppState {
  std::string pc_device_name;
  std::filesystem::path config_file;  // every later change of a setting is written here
  std::string lan_ip;                 // chosen at start; the live one is LAN_IP
  SharedSettings settings;
  std::uint16_t server_port = 0;
};

}  // namespace hl
