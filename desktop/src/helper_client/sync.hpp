#pragma once

// What the desktop program decides for the helper and carries to it: its
// configuration, the queue key (the current session key, with which the
// helper opens commands the phone queued at the backend) and the registration
// of the helper's device-credential digest at the backend. A sync thread pings
// the helper every 5 s for the whole life of the program and, while it
// answers, delivers what is pending.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace hl::helper_client {

inline constexpr auto kSyncPause = std::chrono::seconds(5);
inline constexpr auto kQueueKeyResend = std::chrono::seconds(1800);
inline constexpr auto kCredentialRecheck = std::chrono::seconds(1800);
inline constexpr auto kCredHashSpacing = std::chrono::seconds(60);
inline constexpr auto kRegistrationTimeout = std::chrono::seconds(10);

// HELPER_PENDING_CONFIG: nothing, a "config-clear", or a "config" with the text.
struct InSync {
  bool operator==(const InSync&) const = default;
};
struct ClearPending {
  bool operator==(const ClearPending&) const = default;
};
struct Pending {
  std::string text;
  bool operator==(const Pending&) const = default;
};
using PendingConfig = std::variant<InSync, ClearPending, Pending>;
PendingConfig pending_helper_config();

// The PC id whose credential the sync registers (set by write_helper_config).
void set_helper_sync_pc(std::string pc_uuid);

// The sync pass's clock: the tests step through the half-hour rechecks in an
// instant. The credential's registration goes to the backend the settings
// name (supabase_url).
struct SyncDeps {
  std::function<std::chrono::steady_clock::time_point()> now;
};
SyncDeps default_sync_deps();

// One pass of the sync loop (ping, configuration, queue key, credential);
// false when the ping got no "ok".
bool helper_sync_pass(const SyncDeps& deps);
// The loop: a pass, 5 s, and again, forever.
[[noreturn]] void helper_sync_thread();
void start_helper_sync_thread();

// The helper drops its queue key / device credential (on a thread of its own).
void clear_helper_queue_key_in_helper();
void clear_helper_device_credential();

bool send_helper_config(const std::string& text);
void request_helper_config_clear();
// The window's steps: over IPC, else the fallback helper.json in helper_data_dir.
std::expected<void, std::string> deliver_helper_config(const nlohmann::json& config);
std::expected<void, std::string> withdraw_helper_config();
void helper_autostart_thread(bool on);

// Empties every record of the sync (tests).
void reset_helper_sync_for_testing();

}  // namespace hl::helper_client
