#include "state/config.hpp"

#include <array>
#include <mutex>
#include <random>
#include <system_error>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/app_state.hpp"
#include "logging/console.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "platform/system.hpp"
#include "state/receive_dir.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

// One writer at a time per file (the start-up step, the setting commands, the
// pairing handler and the session-key upkeep all write from their own threads).
std::mutex& config_write_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& session_write_mutex() {
  static std::mutex m;
  return m;
}

AppSettings new_settings() {
  AppSettings s;
  s.minimize_to_tray = true;
  s.auto_start = false;
  s.auto_sync_clipboard = false;
  s.receive_dir = std::nullopt;
  s.early_access = false;
  return s;
}

enum class ReadOutcome { ok, missing, unreadable };

struct ConfigRead {
  ReadOutcome outcome;
  AppConfig config;
  std::string reason;
};

ConfigRead read_config(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return {ReadOutcome::missing, {}, {}};
  auto bytes = platform::read_file(path);
  if (!bytes) return {ReadOutcome::unreadable, {}, bytes.error()};
  auto cfg = read_record<AppConfig>(to_string(*bytes));
  if (!cfg) return {ReadOutcome::unreadable, {}, cfg.error()};
  return {ReadOutcome::ok, std::move(*cfg), {}};
}

// config.json and session.json name the account, the devices and the phone's
// key: readable by the user only, as the data folder is.
platform::AtomicWriteOptions private_file() {
  return {.mode = fs::perms::owner_read | fs::perms::owner_write};
}

}  // namespace

fs::path config_file_path() { return platform::harborlume_data_dir() / "config.json"; }
fs::path session_file_path() { return platform::harborlume_data_dir() / "session.json"; }

std::string default_pc_name() { return platform::computer_name().value_or("Desktop"); }

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::fill_random(b)) {
    // The system generator failing is near impossible; the id must still be unique.
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_lower(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

std::expected<void, std::string> write_config(const fs::path& path, const AppConfig& config) {
  std::string text = write_pretty(config);
  std::lock_guard lock(config_write_mutex());
  return platform::write_file_atomic(path, text, private_file());
}

LoadedConfig load_or_create_config(std::uint16_t port) {
  fs::path dir = platform::harborlume_data_dir();
  if (auto made = platform::make_private_dirs(dir); !made)
    say_warn("Could not create config dir (" + dir.string() + "): " + made.error());
  // Writes cut short by a crash of an earlier run leave their temporary files.
  (void)platform::remove_temp_leftovers(dir, {.earlier_plain_names = true});
  // The machine-bound folder beside it (the sealing key, the clipboard) is the
  // user's only as well; one made by an older version is tightened here.
  if (auto local = platform::local_app_data_dir()) (void)platform::make_private_dirs(*local / "Harborlume");
  fs::path path = dir / "config.json";

  ConfigRead read = read_config(path);
  AppConfig config;
  bool may_write = true;
  if (read.outcome == ReadOutcome::ok) {
    config = std::move(read.config);
  } else {
    if (read.outcome == ReadOutcome::unreadable) {
      // A new pc_uuid silently breaks the pairing, so the old file is kept for
      // the user (or support) instead of being overwritten.
      if (auto aside = platform::move_aside_unreadable(path)) {
        say_warn("config.json could not be read (" + read.reason + "); kept it as " + aside->string() +
                 " and created a new identity");
      } else {
        say_warn("config.json could not be read (" + read.reason +
                 ") nor moved aside; leaving it untouched and running with a new identity for now");
        may_write = false;
      }
    }
    out_line(prefixed(emoji::info, "No valid config found - creating a new one"));
    config.pc_uuid = new_uuid_v4();
    config.pc_device_name = default_pc_name();
    config.settings = new_settings();
  }

  std::optional<std::uint16_t> previous_port;
  if (read.outcome == ReadOutcome::ok && config.server_port != 0) previous_port = config.server_port;
  config.server_port = port;
  config.pc_device_name = default_pc_name();

  bool saved = false;
  if (may_write) {
    auto written = write_config(path, config);
    saved = written.has_value();
    if (!written) say_warn("Failed to persist config: " + written.error());
  }

  set_custom_receive_dir(config.settings.receive_dir ? std::optional<fs::path>(*config.settings.receive_dir)
                                                     : std::nullopt);
  EARLY_ACCESS.store(config.settings.early_access);

  // Success is claimed only when the file on disk holds this configuration.
  if (saved)
    say_ok("Config ready (UUID: " + config.pc_uuid + ")");
  else
    say_warn("Config in memory only, not saved (UUID: " + config.pc_uuid + ")");
  out_line(prefixed(emoji::key, "PC UUID: " + config.pc_uuid));
  out_line(prefixed(emoji::pc, "PC Name: " + config.pc_device_name));
  return {std::move(config), std::move(path), previous_port};
}

void persist_settings(const AppState& state) {
  AppConfig config;
  config.pc_uuid = this_pc_uuid();
  config.pc_device_name = state.pc_device_name;
  config.server_port = state.server_port;
  std::expected<void, std::string> written;
  if (state.settings) {
    // Written while the settings stay locked (the order every settings writer
    // uses: settings, then the file): with a copy taken first, two changes
    // racing could land in the wrong order and the file lose the later one.
    state.settings->read([&](const AppSettings& live) {
      config.settings = live;
      written = write_config(state.config_file, config);
    });
  } else {
    written = write_config(state.config_file, config);
  }
  if (!written)
    say_warn("Failed to persist settings: " + written.error());
}

void save_session(const PairingSession& session) {
  fs::path path = session_file_path();
  (void)platform::make_private_dirs(path.parent_path());
  std::string text = write_pretty(session);
  std::lock_guard lock(session_write_mutex());
  if (auto written = platform::write_file_atomic(path, text, private_file()); !written)
    say_warn("Failed to persist session: " + written.error());
}

void clear_saved_session() {
  std::lock_guard lock(session_write_mutex());
  std::error_code ec;
  fs::remove(session_file_path(), ec);
}

std::optional<PairingSession> load_saved_session() {
  auto bytes = platform::read_file(session_file_path());
  if (!bytes) return std::nullopt;
  auto session = read_record<PairingSession>(to_string(*bytes));
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace hl
