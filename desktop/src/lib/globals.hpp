#pragma once

// The process-wide values that several modules share, with their types, their
// guards and their initial values. Each is created before first use and lives
// until the process ends; a lock is held only while a value is copied in or
// out (the one exception: APP_HANDLE's lock is held while an event is
// emitted). Never hold one global's lock while taking another's.
//
// A value that one module owns, and that only it and modules using it read,
// is kept with that module, behind its header (or in its .cpp when nothing
// outside reads it): each a Global<T> or, for lock-free flags and counters,
// an atomic. A feature that keeps one object of its own (app::Features)
// holds its values there instead, each still a Global<T> of the object.
//   lib              THIS_PC_UUID (behind this_pc_uuid() in app_state.hpp)
//   core             REPLAY_CACHE (accepted (ts, seq) pairs, src/crypto.cpp),
//                    ENVELOPE_SEQ (the seal counter, 1 at every start, crypto.hpp)
//   logging          LOG_FILE (log.cpp)
//   crypto           DEVICE_SECRET_CACHE (the desktop's X25519 secret, behind
//                    device_secret_key in e2e.hpp)
//   mdns             MDNS_STARTER, MDNS_DAEMON (advertising.hpp)
//   state            EARLY_ACCESS (config.hpp), RECEIVE_DIR_OVERRIDE (receive_dir.cpp)
//   pairing_session  SEEN_FRAME_NONCES (the nonces of the phone's data-port
//                    frames seen under the current session key,
//                    frame_nonces.cpp); the session file's writer
//                    (pairing_session.cpp); the phone's presence,
//                    LAST_PHONE_HEARTBEAT, PHONE_PROVEN_ADDRESS and
//                    HEARTBEAT_INTERVAL (phone_presence.hpp)
//   server           E2E_DERIVE_LAST
//                    (session_key.hpp), TCP_DATA_PORT, MIRROR_INGEST_PORT
//                    (raw_connection.hpp); the route table, raw connection
//                    handlers, viewer handler, page origins and SERVER_DEPS
//   pairing          QR_PORT (feature.hpp), SESSION_RESTORE_LAST,
//                    SESSION_RESTORE_PHONES (restore.hpp); the pairing codes
//                    shown (pairing_tokens.cpp)
//   clipboard        CLIPBOARD_LOCK (item.hpp, the one system clipboard's);
//                    CLIPBOARD_ITEM, CLIPBOARD_APPLIED_AT, CLIPBOARD_SETTINGS and
//                    CLIPBOARD_CHANGE_PENDING are members of
//                    clipboard::ClipboardFeature (feature.hpp), made once by
//                    app/features.cpp
//   health           UI_THEME (health.cpp)
//   ancs             ANCS_LAST_PUBLISHED (status.hpp, with the status lane);
//                    ANCS_STATUS, ANCS_TOASTS_ENABLED, ANCS_NOTIFICATIONS,
//                    ANCS_COMMAND_TX, ANCS_APP_NAMES and the toast sink are
//                    members of ancs::AncsFeature (feature.hpp), made once by
//                    app/features.cpp
//   mirror           none process-wide: MIRROR_SESSION, MIRROR_STOP, MIRROR_AUDIO,
//                    MIRROR_VOLUME, MIRROR_FRAMES and the ingest's
//                    MIRROR_SESSION_COUNTER are members of mirror::MirrorFeature
//                    (feature.hpp), made once by app/features.cpp
//   helper_client    the presence and capability caches, the two token flags
//                    and the transport (ipc_client.cpp); the sync's records
//                    (HELPER_PENDING_CONFIG, HELPER_QKEY_SENT, HELPER_SYNC_PC,
//                    HELPER_CRED_REGISTERED, HELPER_CRED_ASKED; sync.cpp)
//   ui_commands      SHELL_COMMANDS, PAGE_BRIDGE (start.hpp); the command bodies
//                    and test overrides (dispatcher.cpp)
//   updates          none process-wide: DOWNLOADED_UPDATE_SLOT,
//                    INSTALLER_STARTED_EXIT, UPDATE_RUN_LOCK and the updater's
//                    maker are members of updates::UpdatesFeature (feature.hpp),
//                    made once by app/features.cpp
//   transfer_tables  NEXT_QUEUE_SEQ (queue_file.hpp), PAUSED_OUTGOING,
//                    OUTGOING_PROGRESS (outgoing.hpp), CANCELLED_OUTGOING
//                    (outgoing.cpp), INCOMING_STREAMS (incoming.cpp)
//   shell            MAIN_WINDOW (shell.cpp)
// The seams that tests replace (deps, clocks, hooks) sit in the .cpp of the
// module they belong to. SHARED_HTTP_CLIENT (http/shared_client.hpp) runs
// http::send on the blocking pool; every request gets its own time-out. The
// threads are listed in lib/threads.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"
#include "core/global.hpp"
#include "core/records.hpp"
#include "lib/handles.hpp"
#include "lib/rw_global.hpp"
#include "platform/shell.hpp"

namespace hl {

// ---- the account, the pairing and the phone's presence -------------------------

// The shell's handle for events to the page; absent until the setup step (or
// the page bridge) stores it. Use emit_event rather than locking it yourself.
inline Global<std::shared_ptr<platform::AppHandle>> APP_HANDLE;

// The signed-in account (access token and user id), memory only. Absent while
// signed out. Written by publish_device_key and set_signed_out.
inline Global<std::optional<AuthSession>> AUTH_SESSION;

// True while the desktop counts as signed out; starts true. Written only by
// set_signed_out.
inline Global<bool> SIGNED_OUT{true};

// The pairing with the one phone, or none. Written only by its owner,
// pairing_session/ (begin, restore, rotate, forget).
inline Global<std::optional<PairingSession>> CURRENT_SESSION;

// The session key of the current pairing, and the phone public key (base64) it
// was derived from. Written only by pairing_session/.
inline Global<std::optional<Key32>> E2E_SESSION_KEY;
inline Global<std::optional<std::string>> E2E_PEER_KEY;

// Phone account lookups: lower-case hex SHA-256 of the token -> what the
// backend said; and the Unix seconds of recent lookups, by the address
// (without its port) that asked for them. Kept by pairing; here because the
// LAN tests' fixture (server/testing, below pairing) starts each test with
// them empty.
inline Global<std::unordered_map<std::string, VerifiedAccount>> ACCOUNT_CHECK_CACHE;
inline Global<std::unordered_map<std::string, std::vector<std::int64_t>>> ACCOUNT_CHECK_TIMES;

// The key handed to the helper for queued commands: the pairing's key, set by
// pairing_session when the phone proves it holds it (a LAN token opened
// under it, pairing_session::key_proven), cleared and sent by helper_client,
// which does not use pairing_session.
inline Global<std::optional<Key32>> HELPER_QUEUE_KEY;

// ---- this PC on the LAN ------------------------------------------------------

// The current LAN IPv4 address, dotted; empty means unknown (see current_lan_ip).
inline Global<std::string> LAN_IP;

// The parameters of the mDNS advertisement; absent until start-up sets them.
inline Global<std::optional<MdnsAdvert>> MDNS_ADVERT;

// True while the mDNS advertisement runs. Written by mdns/advertising; read by
// pairing's window queries, which do not use mdns.
inline Global<bool> MDNS_ACTIVE{false};

// ---- file transfer -----------------------------------------------------------

// PC-to-phone downloads waiting to be fetched, by transfer id. Readers share
// it: every data-port header looks its file up here, and a listing of a long
// queue copies it, neither waiting for the other. Kept by transfer_tables;
// the shell asks whether any wait when the window closes.
inline RwGlobal<std::unordered_map<std::string, PendingDownload>> PENDING_DOWNLOADS;

// Paths handed over by "Send with" starts, in arrival order: the shell adds
// them, transfer takes them; neither uses the other.
inline Global<std::vector<std::string>> SEND_WITH_PATHS;

// ---- helpers ---------------------------------------------------------------------

// Emits a named event with a JSON payload (text) to the page through
// APP_HANDLE; does nothing while no handle is stored.
void emit_event(std::string_view name, std::string_view payload_json);

// Unix time now, in seconds and in milliseconds.
std::int64_t unix_seconds_now();
std::int64_t unix_millis_now();

// "YYYY-MM-DDTHH:MM:SS" in UTC, from Unix seconds: the date and time of the
// backend's time stamps, without fraction or offset.
std::string utc_date_time(std::int64_t unix_seconds);

// RFC 3339 in UTC with "+00:00" and as many fraction digits as needed (none,
// 3, 6 or 9), from Unix nanoseconds: the form of the backend's time stamps.
std::string rfc3339_utc(std::int64_t unix_nanos);

}  // namespace hl
