#pragma once

// Every process-wide value of the desktop program, with its type, its guard and
// its initial value. Each is created before first use and lives until the
// process ends; a lock is held only while a value is copied in or out (the one
// exception: APP_HANDLE's lock is held while an event is emitted). Never hold
// one global's lock while taking another's.
//
// Kept with their modules, because their types live there (each a Global<T>
// or, for lock-free flags, an atomic): REPLAY_CACHE (accepted (ts, seq) pairs,
// core/src/crypto.cpp), ENVELOPE_SEQ (the seal counter, 1 at every start,
// core/crypto.hpp), SEEN_FRAME_NONCES (the nonces of the phone's data-port
// frames seen under the current session key, pairing_session/frame_nonces.cpp), DEVICE_SECRET_CACHE (the desktop's X25519 secret, behind
// device_secret_key in crypto/e2e.hpp); the LAN server's route table, raw
// connection handlers, viewer handler, page origins and SERVER_DEPS
// (server/); COMMAND_DEPS (commands/handler.cpp); the pairing codes shown
// (pairing/pairing_tokens.cpp); the command bodies and test overrides
// (ui_commands/dispatcher.cpp); the helper client's presence and capability caches,
// its two token flags, the transport and the sync's records
// (HELPER_PENDING_CONFIG, HELPER_QKEY_SENT, HELPER_SYNC_PC,
// HELPER_CRED_REGISTERED, HELPER_CRED_ASKED; helper_client/).
// SHARED_HTTP_CLIENT (http/shared_client.hpp) runs http::send on the blocking
// pool; every request gets its own time-out. The threads are listed in
// lib/threads.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "core/global.hpp"
#include "core/records.hpp"
#include "lib/ancs_notification.hpp"
#include "lib/handles.hpp"
#include "lib/app_state.hpp"
#include "lib/rw_global.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "platform/updater.hpp"
#include "platform/single_instance.hpp"
#include "platform/window.hpp"

namespace hl {

// ---- application core, crypto, LAN server and pairing -------------------------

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

// The current LAN IPv4 address, dotted; empty means unknown (see current_lan_ip).
inline Global<std::string> LAN_IP;

// Unix seconds of the phone's last contact, or none.
inline Global<std::optional<std::int64_t>> LAST_PHONE_HEARTBEAT;

// The user's custom receive folder, or none (reader-writer lock).
inline RwGlobal<std::optional<std::filesystem::path>> RECEIVE_DIR_OVERRIDE;

// Paths handed over by "Send with" starts, in arrival order.
inline Global<std::vector<std::string>> SEND_WITH_PATHS;

// The open harborlume.log, or null (logging/log.hpp holds the lock per line).
inline Global<std::shared_ptr<std::FILE>> LOG_FILE;

// Registers the mDNS advertisement (mdns/advertising.hpp calls it); start-up
// installs the responder, tests a fake. Empty: "mDNS advertising is not
// available in this build."
using MdnsStarter = std::function<std::expected<std::shared_ptr<MdnsRegistration>, std::string>(const MdnsAdvert&)>;
inline Global<MdnsStarter> MDNS_STARTER;

// The parameters of the mDNS advertisement; absent until start-up sets them.
inline Global<std::optional<MdnsAdvert>> MDNS_ADVERT;

// The running mDNS registration, or null. A handle replaced or taken out is
// shut down by whoever took it.
inline Global<std::shared_ptr<MdnsRegistration>> MDNS_DAEMON;

// True while the mDNS advertisement runs.
inline Global<bool> MDNS_ACTIVE{false};

// The early-access update channel is chosen (lock-free).
inline std::atomic<bool> EARLY_ACCESS{false};

// The session key of the current pairing, and the phone public key (base64) it
// was derived from. Written only by pairing_session/.
inline Global<std::optional<Key32>> E2E_SESSION_KEY;
inline Global<std::optional<std::string>> E2E_PEER_KEY;



// Phone account lookups: lower-case hex SHA-256 of the token -> what the
// backend said; and the Unix seconds of recent lookups, by the address
// (without its port) that asked for them.
inline Global<std::unordered_map<std::string, VerifiedAccount>> ACCOUNT_CHECK_CACHE;
inline Global<std::unordered_map<std::string, std::vector<std::int64_t>>> ACCOUNT_CHECK_TIMES;

// The last heartbeat interval the phone announced, or none.
inline Global<std::optional<std::uint64_t>> HEARTBEAT_INTERVAL;

// The address (without its port) that the paired phone's latest request with
// a LAN token that passed came from; none until one has. The LAN listeners
// keep this address's share of their places for it alone, and the data port
// serves and takes ranges for no other. Written by check_lan_token
// (server/lan_auth.cpp) only.
inline Global<std::optional<std::string>> PHONE_PROVEN_ADDRESS;

// ---- file transfer -----------------------------------------------------------

// PC-to-phone downloads waiting to be fetched, by transfer id. Readers share
// it: every data-port header looks its file up here, and a listing of a long
// queue copies it, neither waiting for the other.
inline RwGlobal<std::unordered_map<std::string, PendingDownload>> PENDING_DOWNLOADS;
// Order number of the next queued download (lock-free, starts at 1).
inline std::atomic<std::uint64_t> NEXT_QUEUE_SEQ{1};
inline Global<std::unordered_set<std::string>> PAUSED_OUTGOING;
inline Global<std::unordered_set<std::string>> CANCELLED_OUTGOING;
// Bytes served per PC-to-phone transfer.
inline Global<std::unordered_map<std::string, std::uint64_t>> OUTGOING_PROGRESS;
// Phone-to-PC transfers in progress, by transfer id.
inline Global<std::unordered_map<std::string, std::shared_ptr<IncomingStream>>> INCOMING_STREAMS;
// Port of the TCP data listener; 0 until it has bound.
inline Global<std::uint16_t> TCP_DATA_PORT{0};

// ---- PC control, clipboard and status notifications ---------------------------

// Held for the whole of each read or write of the system clipboard.
inline std::mutex CLIPBOARD_LOCK;
// Unix milliseconds at which a phone item was last put on the clipboard.
inline Global<std::int64_t> CLIPBOARD_APPLIED_AT{0};
// The current clipboard item; memory only.
inline Global<ClipboardItem> CLIPBOARD_ITEM;
// The live settings the clipboard capture reads auto_sync_clipboard from; set once.
inline Global<SharedSettings> CLIPBOARD_SETTINGS;
// True from the first clipboard notification of a burst until its capture starts.
inline std::atomic<bool> CLIPBOARD_CHANGE_PENDING{false};
// The theme name the health reply reports: "aurora", "light", "windows",
// "seafloor" or "graphite".
inline Global<std::string> UI_THEME{"aurora"};
// The key handed to the helper for queued commands (set on every accepted LAN token).
inline Global<std::optional<Key32>> HELPER_QUEUE_KEY;

// ---- screen mirroring ----------------------------------------------------------

// The current screen-mirroring session, or none. Lock order: APP_HANDLE
// before MIRROR_SESSION (the status event is built under APP_HANDLE's lock).
struct MirrorSession {
  std::uint64_t number = 0;  // the session number of the ingest connection that made it
  std::string device_name;
  std::string orientation = "portrait";
  std::int64_t started_at = 0;     // Unix seconds (UTC)
  std::int64_t last_frame_at = 0;  // Unix seconds (UTC), for the status
  // When the last frame came, on the monotonic clock: the watchdog measures
  // silence by this, so a change of the wall clock never ends a session.
  std::chrono::steady_clock::time_point last_frame_mono{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool paused = false;
};
inline Global<std::optional<MirrorSession>> MIRROR_SESSION;
// Counts ingest connections that passed authentication; each keeps the new
// value as its session number (lock-free).
inline std::atomic<std::uint64_t> MIRROR_SESSION_COUNTER{0};
// Items for the viewer sockets; capacity 256, created with no receiver.
inline BroadcastChannel<MirrorFrame> MIRROR_FRAMES{256};
// The sending end towards the sound playback thread, or null while none runs.
inline Global<std::shared_ptr<MirrorAudioSink>> MIRROR_AUDIO;
// Playback volume, 0.0 to 1.0.
inline Global<float> MIRROR_VOLUME{1.0f};
// A stop of the running mirror ingest is requested; cleared by the next
// connection that passes authentication.
inline Global<bool> MIRROR_STOP{false};
// Port of the mirror ingest listener; 0 until it has bound.
inline Global<std::uint16_t> MIRROR_INGEST_PORT{0};

// ---- notification mirroring ----------------------------------------------------

inline Global<AncsStatus> ANCS_STATUS{AncsStatus{.phase = "off"}};
inline Global<std::vector<AncsNotification>> ANCS_NOTIFICATIONS;
// The manager's command sender, installed by the manager; null before.
inline Global<std::shared_ptr<AncsCommandSender>> ANCS_COMMAND_TX;
inline Global<bool> ANCS_TOASTS_ENABLED{true};
// App identifier -> app name, learned during the run.
inline Global<std::unordered_map<std::string, std::string>> ANCS_APP_NAMES;
// The last phase published to the backend.
inline Global<std::string> ANCS_LAST_PUBLISHED;

// ---- desktop command layer -----------------------------------------------------

// The port written into the pairing QR payload; start-up stores the chosen
// server port here so the QR code and the LAN server agree.
inline Global<std::uint16_t> QR_PORT{5000};
// The window "main" (a browser app window on this host), or null while headless.
inline Global<std::shared_ptr<platform::WindowHost>> MAIN_WINDOW;
// The shell's own commands ("plugin:<area>|<command>"), set by the shell.
inline Global<platform::CommandSink> SHELL_COMMANDS;
// The running page bridge (the headless shell), or null.
inline Global<std::shared_ptr<platform::PageBridge>> PAGE_BRIDGE;

// ---- updates -----------------------------------------------------------------------

// An update fetched ahead of time, with its whole installer.
struct DownloadedUpdate {
  platform::Update update;
  std::string installer;
};
// The fetched update, or none. Filled only by the prefetch; emptied by a
// check that finds nothing, a channel switch and every install (taking it).
inline Global<std::optional<DownloadedUpdate>> DOWNLOADED_UPDATE_SLOT;
// One prefetch at a time: held from its start to its return (a second waits).
inline std::mutex UPDATE_RUN_LOCK;
// How the process ends once an installer has been started; app/ installs
// its tidy exit. Empty: the process exits with code 0.
inline Global<std::function<void()>> INSTALLER_STARTED_EXIT;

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
