/*
 * Finds, reads and writes the files of the helper's state folder and keeps the process-wide
 * configuration in step with helper.json. Plain records go from bytes through the JSON parser to a
 * typed record; sealed ones are first opened with DPAPI, and a failure at any stage gives none.
 * Writes replace a file as a whole, readable and writable by its owner alone. The folder must
 * exist before a write, which make_state_dir sees to. The move from the old folder uses the same
 * readers and writers, so what it copies has been parsed or opened first.
 */
#include "main/state.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "main/log.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/ownership.hpp"
#include "platform/service_manager.hpp"

namespace hl::helper {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kSmallFileLimit = 65'536;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON object read with the common record rules; the array form is not one.
template <class R>
std::optional<R> read_object_record(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto record = read_record_value<R>(*value);
  if (!record) return std::nullopt;
  return *record;
}

std::optional<nlohmann::ordered_json> parse_object(ByteView bytes) {
  auto value = parse_json(to_string(bytes));
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// A missing key and a value that is not text give the same answer, so the callers need one check
// for both.
std::optional<std::string> text_member(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reading, opening and parsing end alike in none: a caller cannot tell a missing file from one
// sealed by another account or damaged.
std::optional<nlohmann::ordered_json> open_sealed_object(const fs::path& path) {
  auto sealed = platform::read_file(path);
  if (!sealed) return std::nullopt;
  auto plain = dpapi_protect_or_unprotect(*sealed, false);
  if (!plain) return std::nullopt;
  return parse_object(*plain);
}

}  // namespace

std::optional<HelperConfig> parse_helper_config(std::string_view text) { return read_object_record<HelperConfig>(text); }

std::string to_pretty_json(const HelperConfig& config) { return write_pretty(config); }

// --- folders and files -------------------------------------------------------------

fs::path state_dir() { return platform::services::service_account_local_app_data_dir() / "Harborlume"; }

bool make_state_dir() {
  namespace svc = platform::services;
  if (!svc::make_service_manager_dirs(svc::service_manager_dir())) return false;
  // Every level on its own: one an older version left group-writable would
  // let the group swap the folders below it.
  const fs::path home = svc::service_account_home();
  // The list goes from the outside in, so each folder's parent is already private when its turn
  // comes; the first failure ends it, and folders made by then stay.
  for (const fs::path& dir : {home, home / ".local", svc::service_account_local_app_data_dir(), state_dir()})
    if (!platform::make_private_dirs(dir)) return false;
  return true;
}

fs::path legacy_state_dir() { return platform::program_data_dir().value_or(fs::path("/var/lib")) / "Harborlume"; }

fs::path config_path() { return state_dir() / "helper.json"; }
fs::path queue_key_path() { return state_dir() / "helper.key"; }
fs::path credential_path() { return state_dir() / "helper.cred"; }
fs::path ipc_tokens_path() { return state_dir() / "ipc.tokens"; }
fs::path log_path() { return state_dir() / "helper.log"; }
fs::path replay_list_path() { return state_dir() / "queued.replay"; }

bool is_reparse_point(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(st);
}

std::optional<Bytes> read_small_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // The type is checked before the size, because file_size and the read below would both follow a
  // link to its target.
  if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kSmallFileLimit) return std::nullopt;
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::optional<std::int64_t> config_mtime() {
  std::error_code ec;
  auto t = fs::last_write_time(config_path(), ec);
  if (ec) return std::nullopt;
  // Raw ticks of the file clock, whose epoch the C++ standard leaves open: fit for comparing with
  // another value from here, not for use as Unix time.
  return static_cast<std::int64_t>(t.time_since_epoch().count());
}

std::expected<void, std::string> write_state_file(const fs::path& path, std::string_view data) {
  return platform::write_file_atomic(path, data, {.mode = fs::perms::owner_read | fs::perms::owner_write});
}

std::expected<void, std::string> write_state_file(const fs::path& path, ByteView data) {
  return platform::write_file_atomic(path, data, {.mode = fs::perms::owner_read | fs::perms::owner_write});
}

// --- records ---------------------------------------------------------------------------

void reload_config() {
  std::optional<HelperConfig> config;
  if (auto bytes = platform::read_file(config_path())) config = parse_helper_config(to_string(*bytes));
  // Set in every case, so a missing or invalid file clears the configuration held until now
  // instead of leaving the old one in force.
  HELPER_CONFIG.set(std::move(config));
}

bool set_auto_start(bool on) {
  auto config = HELPER_CONFIG.get();
  if (!config) return false;
  // The change is made on a copy, which reaches HELPER_CONFIG only after the file is written; a
  // failed write leaves the shared record as it was.
  config->auto_start = on;
  // The state folder is not made here: without it there is no configuration.
  if (!write_state_file(config_path(), to_pretty_json(*config))) return false;
  HELPER_CONFIG.set(std::move(config));
  return true;
}

std::optional<std::vector<std::string>> read_ipc_tokens() {
  std::error_code ec;
  // Only a file that is surely absent gives none. A path that cannot be examined has another type,
  // goes on to the read and ends as an empty list, so an error is not taken for the time before
  // the first setup.
  if (fs::symlink_status(ipc_tokens_path(), ec).type() == fs::file_type::not_found) return std::nullopt;
  // A link is not followed and another account's file is not read: either
  // could hand the helper a token of someone else's choosing.
  auto text = platform::read_own_file(ipc_tokens_path());
  if (!text) return std::vector<std::string>{};
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& entry : *value) {
    // An entry that is not text voids the whole list, while a text of the wrong form is only left
    // out: a good digest followed by 5 gives nothing, a 63-digit text followed by a good digest
    // gives the good one.
    if (!entry.is_string()) return std::vector<std::string>{};
    const std::string digest = entry.get<std::string>();
    if (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), is_hex_digit)) out.push_back(digest);
  }
  return out;
}

// Drops the difference between no file and no usable digest; code that decides on the shared token
// needs read_ipc_tokens.
std::vector<std::string> load_ipc_tokens() { return read_ipc_tokens().value_or(std::vector<std::string>{}); }

std::string ipc_tokens_json(const std::vector<std::string>& digests) { return nlohmann::json(digests).dump(); }

std::optional<std::string> device_secret_for(std::string_view pc_uuid) {
  auto credential = DEVICE_CREDENTIAL.get();
  if (!credential || credential->pc != pc_uuid) return std::nullopt;
  return credential->secret;
}

std::optional<Bytes> dpapi_protect_or_unprotect(ByteView data, bool seal) {
  return seal ? platform::dpapi_protect(data) : platform::dpapi_unprotect(data);
}

std::optional<Key32> decode_queue_key(std::string_view text) {
  auto bytes = base64_decode(trim_unicode_space(text));
  // The length test must come before the copy: with exactly 32 bytes the copy fills the key,
  // neither leaving zeros at its end nor running past it.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The text holds the key in the open. The caller seals it before writing, since
// read_queue_key_file takes only a sealed file.
std::string queue_key_json(const QueueKey& key) {
  return nlohmann::ordered_json{{"k", base64_encode(key.key)}, {"pc", key.pc}}.dump();
}

std::string credential_json(const DeviceCredential& credential) {
  return nlohmann::ordered_json{{"pc", credential.pc}, {"secret", credential.secret}}.dump();
}

std::optional<QueueKey> read_queue_key_file() {
  auto object = open_sealed_object(queue_key_path());
  if (!object) return std::nullopt;
  auto pc = text_member(*object, "pc");
  auto k = text_member(*object, "k");
  if (!pc || !k) return std::nullopt;
  auto key = decode_queue_key(*k);
  if (!key) return std::nullopt;
  return QueueKey{*pc, *key};
}

std::optional<DeviceCredential> read_credential_file() {
  auto object = open_sealed_object(credential_path());
  if (!object) return std::nullopt;
  auto pc = text_member(*object, "pc");
  auto secret = text_member(*object, "secret");
  if (!pc || !secret) return std::nullopt;
  return DeviceCredential{*pc, *secret};
}

// Files already in the new folder win over the old ones, and the marker is written after the
// copies, so a run cut short is taken up again at the next call without overwriting what it had
// moved.
void migrate_legacy_state() {
  std::error_code ec;
  (void)make_state_dir();
  const fs::path marker = state_dir() / "migrated";
  if (fs::exists(marker, ec)) return;
  const fs::path old_dir = legacy_state_dir();
  if (!is_reparse_point(old_dir)) {
    if (!fs::exists(config_path(), ec)) {
      // The configuration is parsed and written anew, not copied byte for byte, so keys that
      // HelperConfig does not have are dropped; one with an empty pc_uuid is not taken.
      if (auto bytes = read_small_file(old_dir / "helper.json"))
        if (auto config = parse_helper_config(to_string(*bytes)); config && !config->pc_uuid.empty())
          (void)write_state_file(config_path(), to_pretty_json(*config));
    }
    if (!fs::exists(queue_key_path(), ec)) {
      // Opening is only a test that this account can use the key. The sealed bytes themselves are
      // copied, so the plain key is not written to disk.
      if (auto sealed = read_small_file(old_dir / "helper.key"))
        if (dpapi_protect_or_unprotect(*sealed, false)) (void)write_state_file(queue_key_path(), ByteView(*sealed));
    }
  }
  (void)write_state_file(marker, std::string_view("1"));
  write_helper_log("state moved off " + old_dir.string());
}

}  // namespace hl::helper
