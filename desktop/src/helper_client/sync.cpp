/*
 * Carries three things to the helper: its configuration, the queue key, and the registration of
 * its credential digest at the backend. Public functions record what is wanted in globals; a
 * detached thread pings the helper and, once it answers "ok", runs the three steps in turn. The
 * steps work on copies of the globals and record success only after the reply, so a failed step is
 * tried again by a later pass. A configuration that IPC does not take stays pending and is also
 * written to helper.json.
 */
#include "helper_client/sync.hpp"

#include <thread>

#include "core/encoding.hpp"
#include "core/global.hpp"
#include "helper_client/ipc_client.hpp"
#include "helper_client/setup.hpp"
#include "http/backend.hpp"
#include "http/http.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "platform/files.hpp"
#include "state/env.hpp"

namespace hl::helper_client {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The pair the helper last acknowledged. Another PC id or key makes the record stale at once, an
// unchanged pair after kQueueKeyResend.
struct QkeySent {
  std::string pc;
  Key32 key;
  Clock::time_point at;
};
struct CredRegistered {
  std::string pc;
  std::string digest;
  Clock::time_point at;
};

// A single slot, not a queue: a newer configuration or clear replaces the one still waiting.
Global<PendingConfig> HELPER_PENDING_CONFIG{InSync{}};
Global<std::optional<QkeySent>> HELPER_QKEY_SENT;
Global<std::optional<std::string>> HELPER_SYNC_PC;
Global<std::optional<CredRegistered>> HELPER_CRED_REGISTERED;
// When the digest was last asked for, whatever came of it. This spaces the retries, while
// HELPER_CRED_REGISTERED spaces the rechecks after a success.
Global<std::optional<Clock::time_point>> HELPER_CRED_ASKED;

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

fs::path fallback_config_path() { return helper_data_dir() / "helper.json"; }

// A clear is done on any reply, even "err"; a configuration needs exactly "ok", so a refused one
// is offered again on the next pass.
void sync_config() {
  const PendingConfig snapshot = HELPER_PENDING_CONFIG.get();
  bool done = false;
  if (std::holds_alternative<ClearPending>(snapshot)) {
    done = helper_ipc_request("config-clear").has_value();
  } else if (const auto* pending = std::get_if<Pending>(&snapshot)) {
    if (query_helper_caps("config-ipc")) done = helper_ipc_request("config " + pending->text) == "ok";
  }
  // The slot can be refilled while the request is under way. If "second" was stored while "first"
  // was being sent, now differs from the snapshot and "second" stays pending.
  if (done) HELPER_PENDING_CONFIG.update([&](PendingConfig& now) {
      if (now == snapshot) now = InSync{};
    });
}

void sync_queue_key(const SyncDeps& deps) {
  const auto session_key = E2E_SESSION_KEY.get();
  const auto queue_key = HELPER_QUEUE_KEY.get();
  const auto session = CURRENT_SESSION.get();
  // After a new pairing the session key changes before the queue key does. Until they match again
  // nothing is sent, otherwise the old key would go out under the new PC id.
  if (!session_key || !queue_key || *queue_key != *session_key || !session) return;
  const std::string pc = session->pc_uuid;
  if (auto sent = HELPER_QKEY_SENT.get(); sent && sent->pc == pc && sent->key == *queue_key &&
                                          deps.now() - sent->at < kQueueKeyResend)
    return;
  if (!query_helper_caps("sealed-queue")) return;
  auto reply = helper_queue_key_request(pc, *queue_key);
  if (reply && reply->starts_with("ok")) {
    HELPER_QKEY_SENT.set(QkeySent{pc, *queue_key, deps.now()});
    out_line("🔐 helper has the pairing key for sealed queued commands");
  }
}

// The registration request: its HTTP status, or the transport's error text.
std::expected<int, std::string> register_at_backend(const std::string& pc_uuid, const std::string& digest) {
  const http::BackendAuth auth{supabase_url(), supabase_publishable_key(), account_token().value_or("")};
  // Keys in ascending order.
  const std::string body = nlohmann::json{{"p_pc_uuid", pc_uuid}, {"p_secret_hash", digest}}.dump();
  auto reply = http::send(http::backend_rpc(auth, "register_helper_credential", body, kRegistrationTimeout));
  if (!reply) return std::unexpected(reply.error());
  return reply->status;
}

// The checks that need no IPC come first, so a pass with no PC id, no account or a recent
// registration costs nothing and does not use up the 60 s spacing.
void sync_credential(const SyncDeps& deps) {
  const auto pc = HELPER_SYNC_PC.get();
  if (!pc) return;
  if (!account_token()) return;
  const auto now = deps.now();
  if (auto registered = HELPER_CRED_REGISTERED.get(); registered && registered->pc == *pc && now - registered->at < kCredentialRecheck)
    return;
  // The time is stamped before the helper is asked, so a missing capability, a malformed digest or
  // a refused registration also waits kCredHashSpacing before the next try.
  const bool may_ask = HELPER_CRED_ASKED.update([&](std::optional<Clock::time_point>& asked) {
    if (asked && now - *asked < kCredHashSpacing) return false;
    asked = now;
    return true;
  });
  if (!may_ask) return;
  if (!query_helper_caps("device-cred")) return;
  auto reply = helper_ipc_request("cred-hash " + *pc);
  if (!reply || !reply->starts_with("ok ")) return;
  const std::string digest(trim_unicode_space(std::string_view(*reply).substr(3)));
  if (!is_hex64(digest)) return;
  // An unchanged digest only renews the record's time and spares the backend call. Registered at
  // minute 0 and rechecked at minute 40, it is next due at minute 70.
  const bool unchanged = HELPER_CRED_REGISTERED.update([&](std::optional<CredRegistered>& registered) {
    if (registered && registered->pc == *pc && registered->digest == digest) {
      registered->at = deps.now();
      return true;
    }
    return false;
  });
  if (unchanged) return;
  auto status = register_at_backend(*pc, digest);
  // Neither failure touches HELPER_CRED_REGISTERED, so the registration is tried again once the
  // spacing has passed.
  if (!status) {
    err_line("⚠️ helper credential not registered: " + status.error());
  } else if (*status < 200 || *status > 299) {
    err_line("⚠️ helper credential not registered: HTTP " + std::to_string(*status));
  } else {
    HELPER_CRED_REGISTERED.set(CredRegistered{*pc, digest, deps.now()});
    out_line("🔐 helper credential registered");
  }
}


std::expected<void, std::string> write_fallback(const nlohmann::json& config) {
  (void)platform::make_missing_dirs(helper_data_dir(), fs::perms(0755));
  auto written = platform::write_file_atomic(fallback_config_path(), config.dump(2));
  if (!written) return std::unexpected("write helper.json: " + written.error());
  return {};
}

}  // namespace

PendingConfig pending_helper_config() { return HELPER_PENDING_CONFIG.get(); }

void set_helper_sync_pc(std::string pc_uuid) { HELPER_SYNC_PC.set(std::move(pc_uuid)); }

SyncDeps default_sync_deps() { return SyncDeps{.now = [] { return Clock::now(); }}; }

bool helper_sync_pass(const SyncDeps& deps) {
  auto ping = helper_ipc_request("ping");
  if (!ping || !ping->starts_with("ok")) {
    reset_helper_client_cache();
    return false;
  }
  sync_config();
  sync_queue_key(deps);
  sync_credential(deps);
  return true;
}

void helper_sync_thread() {
  const SyncDeps deps = default_sync_deps();
  for (;;) {
    (void)helper_sync_pass(deps);
    std::this_thread::sleep_for(kSyncPause);
  }
}

void start_helper_sync_thread() { spawn_detached("helper IPC sync", [] { helper_sync_thread(); }); }

// The records are emptied on the caller's thread, so a later sync pass finds no queue key to send;
// only the IPC request is left to the detached thread, and the caller does not wait for it.
void clear_helper_queue_key_in_helper() {
  HELPER_QKEY_SENT.set(std::nullopt);
  HELPER_QUEUE_KEY.set(std::nullopt);
  (void)try_spawn_detached("helper clear", [] {
    if (query_helper_caps("sealed-queue")) (void)helper_ipc_request("qkey-clear");
  });
}

void clear_helper_device_credential() {
  HELPER_CRED_REGISTERED.set(std::nullopt);
  (void)try_spawn_detached("helper clear", [] {
    if (query_helper_caps("device-cred")) (void)helper_ipc_request("cred-clear");
  });
}

// True means the helper took the text now. On false it is left in the slot for the sync thread,
// replacing whatever waited there.
bool send_helper_config(const std::string& text) {
  if (query_helper_caps("config-ipc") && helper_ipc_request("config " + text) == "ok") {
    HELPER_PENDING_CONFIG.set(InSync{});
    return true;
  }
  HELPER_PENDING_CONFIG.set(Pending{text});
  return false;
}

void request_helper_config_clear() {
  if (helper_ipc_request("config-clear")) {
    HELPER_PENDING_CONFIG.set(InSync{});
  } else {
    HELPER_PENDING_CONFIG.set(ClearPending{});
  }
}

std::expected<void, std::string> deliver_helper_config(const nlohmann::json& config) {
  if (send_helper_config(config.dump())) {
    std::error_code ec;
    // The error is ignored because the file is usually absent: it exists only after an earlier
    // delivery fell back to it.
    fs::remove(fallback_config_path(), ec);
    return {};
  }
  return write_fallback(config);
}

std::expected<void, std::string> withdraw_helper_config() {
  request_helper_config_clear();
  std::error_code ec;
  // A missing file makes remove return false without an error, which counts as success; only a
  // real failure is reported.
  if (!fs::remove(fallback_config_path(), ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("clear helper.json: " + ec.message());
  return {};
}

void helper_autostart_thread(bool on) {
  if (query_helper_caps("config-ipc") && helper_ipc_request(on ? "autostart on" : "autostart off") == "ok") return;
  auto bytes = platform::read_file(fallback_config_path());
  if (!bytes) return;
  // Exceptions are off, so malformed JSON gives a discarded value and the file is left as it is.
  auto value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  value["auto_start"] = on;
  (void)platform::write_file_atomic(fallback_config_path(), value.dump(2));
}

void reset_helper_sync_for_testing() {
  HELPER_PENDING_CONFIG.set(InSync{});
  HELPER_QKEY_SENT.set(std::nullopt);
  HELPER_SYNC_PC.set(std::nullopt);
  HELPER_CRED_REGISTERED.set(std::nullopt);
  HELPER_CRED_ASKED.set(std::nullopt);
}

}  // namespace hl::helper_client
