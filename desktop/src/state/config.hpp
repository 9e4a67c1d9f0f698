#pragma once

// config.json (the PC's identity, the settings and the server port) and
// session.json (the pairing with one phone), in the data folder. Both are
// written whole through a temporary file and a rename, one writer at a time
// per file, so a crash or a concurrent write never leaves a half file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/records.hpp"
#include "lib/app_state.hpp"

namespace hl {

// The early-access update channel is chosen (lock-free). Start-up sets it from
// the settings; the updates module reads and switches it.
inline std::atomic<bool> EARLY_ACCESS{false};

struct LoadedConfig {
  AppConfig config;
  std::filesystem::path path;  // full path of config.json
  // The port the file named before this start (the one a paired phone
  // knows), when it named one.
  std::optional<std::uint16_t> previous_port;
};

// The start-up configuration step: creates the data folder; reads config.json
// or makes a new configuration (a file that exists but cannot be read is kept
// aside as config.json.unreadable-<time>, never overwritten); brings the PC name
// and the port up to date; writes the file; applies the receive-folder
// override and EARLY_ACCESS; prints its lines. Never fails.
LoadedConfig load_or_create_config(std::uint16_t port);

// The computer's name, else "Desktop".
std::string default_pc_name();

// A new random UUID (version 4), 36 lower-case characters.
std::string new_uuid_v4();

std::filesystem::path config_file_path();
std::filesystem::path session_file_path();

// Writes an AppConfig to `path` in the indented form (serialised with every
// other writer of config.json). The error text is the system's.
std::expected<void, std::string> write_config(const std::filesystem::path& path, const AppConfig& config);

// The command layer's writer after a change of a setting: an AppConfig from the
// state, written to its config_file while the settings stay locked (so racing
// changes end in the file in the order they were made); a failure prints
// "⚠️ Failed to persist settings: <error>".
void persist_settings(const AppState& state);

// session.json. save_session prints a line when the write fails; the others are
// silent. load_saved_session gives none for a missing or unreadable file.
void save_session(const PairingSession& session);
void clear_saved_session();
std::optional<PairingSession> load_saved_session();

}  // namespace hl
