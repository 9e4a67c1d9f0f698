#pragma once

// The shared JSON records. Each is one described struct; core/json.hpp reads and
// writes them with the common rules (read_record, write_compact, write_pretty).
// Departures from the common rules are given next to the record as a
// record_rules specialisation (core/json_rules.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "core/json_rules.hpp"
#include "core/json_string_ref.hpp"

namespace hl {

// ---------------------------------------------------------------------------
// Sealed messages

// A sealed message: n the 12-byte nonce and c the ciphertext with its tag, both
// standard base64; ts the sealer's Unix milliseconds; seq the sealer's counter.
struct Envelope {
  std::string n;
  std::string c;
  std::int64_t ts = 0;
  std::uint64_t seq = 0;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (n, c, ts, seq))

// An envelope read where it lies: n and c view the JSON text it was read from
// (a sealed request's body, megabytes of base64 for a clipboard image), or an
// Envelope it was made from, and are valid while that is. Read and opened
// like an Envelope, with the same texts. Read from text, a long c holds its
// bytes already decoded (JsonBase64Ref), for the first opening.
struct EnvelopeView {
  JsonStringRef n;
  JsonBase64Ref c;
  std::int64_t ts = 0;
  std::uint64_t seq = 0;

  EnvelopeView() = default;
  EnvelopeView(const Envelope& e)  // implicit: an Envelope opens as its own view
      : n(JsonStringRef::borrowed(e.n)), c(JsonStringRef::borrowed(e.c)), ts(e.ts), seq(e.seq) {}
};
BOOST_DESCRIBE_STRUCT(EnvelopeView, (), (n, c, ts, seq))
template <>
struct record_rules<EnvelopeView> {
  static constexpr std::string_view name = "Envelope";
};

// The plaintext inside a LAN token's envelope: t the token's kind ("lan" or
// "mirror"), m and p the method and path it was minted for, u the phone's device id.
struct LanClaim {
  std::string t;
  std::optional<std::string> m;
  std::optional<std::string> p;
  std::string u;
};
BOOST_DESCRIBE_STRUCT(LanClaim, (), (t, m, p, u))

// The plaintext of a phone command; token is used by "session_handoff" only.
struct CmdBody {
  std::string cmd;
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(CmdBody, (), (cmd, token))

// The plaintext of "session_token_enc" in a pairing request: the phone's JWT.
struct SealedToken {
  std::string jwt;
};
BOOST_DESCRIBE_STRUCT(SealedToken, (), (jwt))

// ---------------------------------------------------------------------------
// Transfer, clipboard and mirror

// One clipboard item pushed by the phone. The reader checks shapes only; the
// clipboard code decides what the kinds and sizes mean.
struct ClipboardPayload {
  std::optional<std::string> type;
  std::string content_type;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> image_base64;
  std::int64_t timestamp = 0;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(ClipboardPayload, (),
                      (type, content_type, text, html, image_base64, timestamp, source))

// In the array form only html may be left off; every other element must be
// there (so an array of three reports the missing image_base64).
template <>
struct record_rules<ClipboardPayload> {
  static constexpr FieldRule fields[] = {
      {.field = "type", .absent = Absent::required_in_array},
      {.field = "text", .absent = Absent::required_in_array},
      {.field = "image_base64", .absent = Absent::required_in_array},
  };
};

// The announcement of an upload from the phone (the body of POST /transfer/init).
struct TransferInitRequest {
  std::string transfer_id;
  std::string filename;
  std::uint64_t total_size = 0;
  std::string mimetype;
  std::optional<std::string> sender_uuid;
  std::optional<std::string> receiver_uuid;
  std::optional<std::string> history_record_id;
  std::optional<std::string> relative_path;
};
BOOST_DESCRIBE_STRUCT(TransferInitRequest, (),
                      (transfer_id, filename, total_size, mimetype, sender_uuid, receiver_uuid,
                       history_record_id, relative_path))

// The description of the phone's screen stream (each metadata frame).
struct MirrorMetadata {
  std::string orientation;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::optional<std::uint64_t> bitrate;
  std::optional<std::string> device_model;
  std::optional<bool> paused;
  std::optional<std::string> preset;
};
BOOST_DESCRIBE_STRUCT(MirrorMetadata, (),
                      (orientation, width, height, fps, bitrate, device_model, paused, preset))

// The state of notification mirroring, for "ancs:status" and ancs_get_status.
struct AncsStatus {
  std::string phase;
  bool enabled = false;
  bool paired = false;
  std::optional<std::string> device_name;
  std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(AncsStatus, (), (phase, enabled, paired, device_name, message))

// The state of screen mirroring, for "mirror:status" and get_mirror_status.
struct MirrorStatus {
  bool active = false;
  std::optional<std::string> device_name;
  std::optional<std::string> orientation;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> last_frame_at;
};
BOOST_DESCRIBE_STRUCT(MirrorStatus, (),
                      (active, device_name, orientation, width, height, fps, started_at,
                       last_frame_at))

// ---------------------------------------------------------------------------
// Configuration, session and queue

// The user's settings inside config.json.
struct AppSettings {
  bool minimize_to_tray = false;
  bool auto_start = false;
  bool auto_sync_clipboard = false;
  // none means the default receive folder; left out of the JSON when none.
  std::optional<std::string> receive_dir;
  bool early_access = false;
};
BOOST_DESCRIBE_STRUCT(AppSettings, (),
                      (minimize_to_tray, auto_start, auto_sync_clipboard, receive_dir,
                       early_access))

template <>
struct record_rules<AppSettings> {
  static constexpr FieldRule fields[] = {
      {.field = "receive_dir", .omit_when_none = true},
      {.field = "early_access", .absent = Absent::keep_default},
  };
};

// The content of config.json.
struct AppConfig {
  std::string pc_uuid;
  std::string pc_device_name;
  AppSettings settings;
  std::uint16_t server_port = 0;
};
BOOST_DESCRIBE_STRUCT(AppConfig, (), (pc_uuid, pc_device_name, settings, server_port))

// The pairing with one phone (session.json and the current session).
struct PairingSession {
  std::string user_id;
  std::string user_email;
  std::string device_type;
  std::string device_name;
  std::string phone_uuid;
  std::string pc_uuid;
  std::int64_t paired_at = 0;
  // The phone's X25519 public key, standard base64.
  std::optional<std::string> peer_public_key;
};
BOOST_DESCRIBE_STRUCT(PairingSession, (),
                      (user_id, user_email, device_type, device_name, phone_uuid, pc_uuid,
                       paired_at, peer_public_key))

// One file queued on the PC for the phone to fetch (pending_downloads.json holds
// a JSON array of these). Write it with try_write_compact: a file_path that is not
// valid UTF-8 fails the write.
struct PendingDownload {
  std::string transfer_id;
  std::string filename;
  std::string mimetype;
  std::uint64_t total_size = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t chunk_size = 0;
  std::filesystem::path file_path;
  std::int64_t created_at = 0;
  std::optional<std::string> folder_name;
  std::optional<std::string> rel_path;
  std::optional<std::string> history_id;
  std::uint64_t seq = 0;
};
BOOST_DESCRIBE_STRUCT(PendingDownload, (),
                      (transfer_id, filename, mimetype, total_size, total_chunks, chunk_size,
                       file_path, created_at, folder_name, rel_path, history_id, seq))

template <>
struct record_rules<PendingDownload> {
  static constexpr FieldRule fields[] = {
      {.field = "seq", .absent = Absent::keep_default},
  };
};

// A pairing offer for the QR code; written only.
struct PairingQrPayload {
  std::string pc_ip;
  std::uint16_t port = 0;
  std::string pc_uuid;
  std::string pc_device_name;
  std::string token;
  std::string session_token;
  std::int64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(PairingQrPayload, (),
                      (pc_ip, port, pc_uuid, pc_device_name, token, session_token, expires_at))

// The network the PC is on, as the window is told; written only.
struct NetworkInfo {
  bool metered = false;
  bool public_network = false;
  std::optional<std::string> network_name;
  bool iphone_hotspot = false;
};
BOOST_DESCRIBE_STRUCT(NetworkInfo, (), (metered, public_network, network_name, iphone_hotspot))

}  // namespace hl
