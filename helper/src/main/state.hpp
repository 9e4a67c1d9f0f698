#pragma once

// The helper's state folder, its files and the process-wide copies of what
// they hold. The state folder is "Harborlume" in the local application-data
// folder of the account the service runs as, whoever runs the helper (the
// elevated setup writes ipc.tokens there too); the folder of earlier versions
// is "Harborlume" in the machine's program-data folder.
//
// Files: helper.json (HelperConfig, pretty JSON), helper.key (sealed
// QueueKeyRecord), helper.cred (sealed DeviceCredential), ipc.tokens (JSON
// array of token digests), last_shutdown, migrated, helper.log, and
// queued.replay (the queued commands accepted lately, so that a restart does
// not take one again).

#include <boost/describe.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/global.hpp"
#include "core/json_rules.hpp"

namespace hl::helper {

// The configuration the desktop program gives the helper; every member may be
// missing and then takes the empty text or false.
struct HelperConfig {
  std::string pc_uuid;
  std::string user_id;
  std::string device_name;
  bool auto_start = false;
  std::string supabase_url;

  bool operator==(const HelperConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(HelperConfig, (), (pc_uuid, user_id, device_name, auto_start, supabase_url))

struct QueueKey {
  std::string pc;
  Key32 key{};
  bool operator==(const QueueKey&) const = default;
};

struct DeviceCredential {
  std::string pc;
  std::string secret;  // 43 characters of URL-safe base64
  bool operator==(const DeviceCredential&) const = default;
};

// Reads helper.json or the "config" request: one JSON object (not the array
// form); unknown keys skipped; a key twice, a wrong type (null included),
// trailing characters or invalid UTF-8 make it invalid.
std::optional<HelperConfig> parse_helper_config(std::string_view text);
// Seven lines: the members in declared order, two-space indent, no final line feed.
std::string to_pretty_json(const HelperConfig& config);

// --- folders and files -----------------------------------------------------------

std::filesystem::path state_dir();
// Makes the state folder and those it lies in under the service account's
// home, each the account's alone (0700) whatever the umask, and the service
// manager's folder above them (service_manager.hpp). False when one could
// not be made.
bool make_state_dir();
std::filesystem::path legacy_state_dir();
std::filesystem::path config_path();
std::filesystem::path queue_key_path();
std::filesystem::path credential_path();
std::filesystem::path ipc_tokens_path();
std::filesystem::path log_path();
std::filesystem::path replay_list_path();

// True only when the path itself (a link is not followed) is a link.
bool is_reparse_point(const std::filesystem::path& path);
// The whole file, unless it is a folder, a link, larger than 65,536 bytes or unreadable.
std::optional<Bytes> read_small_file(const std::filesystem::path& path);
// helper.json's last-write time (a link is followed); none when it is missing.
std::optional<std::int64_t> config_mtime();

// Writes a file of the state folder through a temporary file (mode 0600).
std::expected<void, std::string> write_state_file(const std::filesystem::path& path, std::string_view data);
std::expected<void, std::string> write_state_file(const std::filesystem::path& path, ByteView data);

// --- process-wide records ------------------------------------------------------------

inline Global<std::optional<HelperConfig>> HELPER_CONFIG;
inline Global<std::optional<DeviceCredential>> DEVICE_CREDENTIAL;
inline Global<std::optional<QueueKey>> QUEUE_KEY;
inline Global<std::vector<std::string>> IPC_TOKENS;
// Whether the built-in shared token is taken while IPC_TOKENS is empty: only
// before the first setup, while there is no ipc.tokens at all. A file that is
// there but names no usable digest (damaged) lets no request in until a new
// setup writes it again.
inline Global<bool> IPC_SHARED_TOKEN_ACCEPTED{false};

// HELPER_CONFIG from helper.json (none when missing or invalid).
void reload_config();
// Writes auto_start into helper.json and HELPER_CONFIG; false without a
// configuration or when the write fails.
bool set_auto_start(bool on);
// What ipc.tokens holds: none when there is no such file; its entries of 64
// hexadecimal digits in file order when it is a file of this account's own
// that no other account may write, opened without following a link and
// checked on the open file; an empty list for anything else (a link, a file
// of another account or that others may write, unreadable, not a list of
// texts), which lets nothing in.
std::optional<std::vector<std::string>> read_ipc_tokens();
// The digests, none for a missing file.
std::vector<std::string> load_ipc_tokens();
std::string ipc_tokens_json(const std::vector<std::string>& digests);
// The credential's secret when it was made for exactly this PC id.
std::optional<std::string> device_secret_for(std::string_view pc_uuid);

// DPAPI of the service account: sealed (true) or opened (false).
std::optional<Bytes> dpapi_protect_or_unprotect(ByteView data, bool seal);

// Standard base64 (canonical), around it white space removed, of exactly 32 bytes.
std::optional<Key32> decode_queue_key(std::string_view text);

// The plain forms: {"k","pc"} and {"pc","secret"}, compact.
std::string queue_key_json(const QueueKey& key);
std::string credential_json(const DeviceCredential& credential);
// helper.key and helper.cred: read, opened, parsed; none at the first failure.
std::optional<QueueKey> read_queue_key_file();
std::optional<DeviceCredential> read_credential_file();

// The one-time move out of the old folder (run first by the worker).
void migrate_legacy_state();

}  // namespace hl::helper

namespace hl {
template <>
struct record_rules<helper::HelperConfig> {
  static constexpr std::string_view name = "HelperConfig";
  static constexpr bool all_keep_default = true;
};
}  // namespace hl
