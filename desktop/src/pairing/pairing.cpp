#include "pairing/pairing.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "http/http.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "logging/unproven.hpp"
#include "pairing/pairing_tokens.hpp"
#include "pairing_session/pairing_session.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/backend_waits.hpp"
#include "server/deps.hpp"
#include "server/lan_routes.hpp"
#include "server/sealed.hpp"
#include "server/session_key.hpp"
#include "server/wire.hpp"
#include "state/env.hpp"

namespace hl::pairing {
namespace {

using nlohmann::json;
using server::server_deps;

constexpr std::int64_t kAccountCacheS = 300;
constexpr std::size_t kAccountCacheMax = 64;
// Per address: a host that seals pairing requests by the thousand (the PC's
// public key is in the QR code) spends its own lookups, not the phone's.
constexpr std::size_t kLookupsPer10s = 10;
constexpr std::size_t kAddressesKept = 256;

// Printed and written to the log file.
void log_out(const std::string& text) { out_line(text); }

// The same for a line about a request not accepted (yet): anyone on the LAN
// can send them, so they are summed up per kind.
void log_unproven(const std::string& kind, std::string text) {
  note_unproven("pairing: " + kind, std::move(text), LineSink::out_and_log);
}

RouteReply refuse(int status, std::string_view message) {
  json body = {{"message", message}, {"success", false}};
  return {status, body.dump()};
}

std::string text_of(const nlohmann::ordered_json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string shown(const std::optional<std::string>& v) { return v ? "\"" + printable(*v) + "\"" : "None"; }

std::int64_t unix_nanos_now() {
  // The installed clock gives milliseconds; the real one more digits when it can.
  return server_deps().now_ms() * 1'000'000;
}

std::string backend_error(const std::expected<http::HttpResponse, std::string>& reply, std::string_view kind) {
  if (!reply) return "Request failed: " + reply.error();
  return std::string(kind) + " " + http::status_text(reply->status) + ": " +
         (reply->body.empty() ? std::string("Unknown error") : reply->body);
}

// Spends one of the address's lookups of the last 10 s; false when it has
// none left. The table forgets addresses whose lookups are all older, and
// past kAddressesKept addresses the one that looked up longest ago.
bool spend_lookup(const std::string& address, std::int64_t now) {
  return ACCOUNT_CHECK_TIMES.update([&](auto& by_address) {
    auto& times = by_address[address];
    std::erase_if(times, [&](std::int64_t t) { return now - t > 9; });
    if (times.size() >= kLookupsPer10s) return false;
    times.push_back(now);
    if (by_address.size() > kAddressesKept) {
      std::erase_if(by_address, [&](const auto& e) {
        return e.second.empty() || now - e.second.back() > 9;
      });
    }
    while (by_address.size() > kAddressesKept) {
      auto oldest = by_address.end();
      for (auto it = by_address.begin(); it != by_address.end(); ++it)
        if (it->first != address && (oldest == by_address.end() || it->second.back() < oldest->second.back()))
          oldest = it;
      by_address.erase(oldest);
    }
    return true;
  });
}

}  // namespace

std::expected<VerifiedAccount, AccountRefusal> verify_account_token(const std::string& jwt, const std::string& address) {
  const std::int64_t now = server::now_seconds();
  const std::string digest = sha256_hex(as_bytes(jwt));
  auto cached = ACCOUNT_CHECK_CACHE.read([&](const auto& cache) -> std::optional<VerifiedAccount> {
    auto it = cache.find(digest);
    if (it != cache.end() && now - it->second.verified_at <= kAccountCacheS - 1) return it->second;
    return std::nullopt;
  });
  if (cached) return *cached;

  // The wait for the backend holds a place set aside for such waits, never a
  // route worker; one address holds few of them.
  auto place = server::take_backend_wait_place(address);
  if (!place) return std::unexpected(AccountRefusal::busy);
  if (!spend_lookup(address, now)) return std::unexpected(AccountRefusal::too_many);

  const server::ServerDeps deps = server_deps();
  http::HttpRequest request;
  request.method = "GET";
  request.url = supabase_url() + "/auth/v1/user";
  request.headers = {{"apikey", supabase_publishable_key()}, {"Authorization", "Bearer " + jwt}};
  request.timeout = deps.backend_read_limit;
  auto reply = http::send(request);
  if (!reply || !reply->ok()) return std::unexpected(AccountRefusal::not_a_session);
  json body = json::parse(reply->body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
    return std::unexpected(AccountRefusal::not_a_session);
  VerifiedAccount account{.id = body["id"].get<std::string>(), .email = std::nullopt, .verified_at = now};
  if (auto it = body.find("email"); it != body.end() && it->is_string() && !it->get<std::string>().empty())
    account.email = it->get<std::string>();

  ACCOUNT_CHECK_CACHE.update([&](auto& cache) {
    std::erase_if(cache, [&](const auto& e) { return now - e.second.verified_at >= kAccountCacheS; });
    if (cache.size() > kAccountCacheMax) cache.clear();
    cache[digest] = account;
  });
  return account;
}

namespace {

// What a pairing request names. The route has read the body as JSON already;
// a body that is not an object reads as having none of the keys, and a key
// that is not text as absent.
struct PairRequest {
  nlohmann::ordered_json body;
  std::string pc_uuid;
  std::string phone_uuid;
  std::string phone_public_key;
  std::string user_id;
  std::string user_email;
  std::string device_name;
  bool has_sealed = false;
  // The code a phone that scanned the QR code read (none from a phone that
  // found the PC otherwise).
  std::optional<std::string> qr_token;
};

// The request read, and its line written.
PairRequest read_pair_request(std::string_view body_json) {
  PairRequest r;
  r.body = parse_json_value(body_json).value_or(nlohmann::ordered_json());
  const std::string device_name_raw = text_of(r.body, "device_name");
  const bool has_device_name =
      r.body.is_object() && r.body.contains("device_name") && r.body["device_name"].is_string();
  log_unproven("request", "📱 Pairing request from: " + (has_device_name ? peer_text(device_name_raw) : std::string("unknown")));
  r.pc_uuid = text_of(r.body, "pc_uuid");
  r.phone_uuid = text_of(r.body, "phone_uuid");
  r.phone_public_key = text_of(r.body, "phone_public_key");
  r.user_id = text_of(r.body, "user_id");
  r.user_email = text_of(r.body, "user_email");
  r.device_name = has_device_name ? device_name_raw : std::string("iPhone");
  r.has_sealed = r.body.is_object() && r.body.contains("session_token_enc");
  if (r.body.is_object() && r.body.contains("token") && r.body["token"].is_string())
    r.qr_token = r.body["token"].get<std::string>();
  return r;
}

// The refusal of a request that lacks what every pairing names, before any
// key is derived; none when it has it.
std::optional<RouteReply> refuse_incomplete(const PcIdentity& pc, const PairRequest& r) {
  if (r.phone_uuid.empty()) {
    log_unproven("no phone uuid", "❌ Pairing rejected: missing phone UUID");
    return refuse(400, "Missing phone UUID");
  }
  if (r.pc_uuid != pc.pc_uuid) {
    log_unproven("pc uuid mismatch",
                 "❌ Pairing rejected: PC UUID mismatch: expected " + pc.pc_uuid + ", got " + peer_text(r.pc_uuid));
    return refuse(400, "PC UUID mismatch");
  }
  if (r.phone_public_key.empty() || !r.has_sealed) {
    log_unproven("insecure", "❌ Pairing rejected: missing sealed token / phone pubkey (old client?)");
    return refuse(400, "Insecure pairing payload");
  }
  return std::nullopt;
}

// The session key the two public keys give, and the phone's access token it
// opened, at the time of the request.
struct OpenedToken {
  Key32 key{};
  std::string jwt;
  std::int64_t now_ms = 0;
};

// The key derived and the sealed token opened: fresh, and never accepted
// twice, like every other envelope, so a captured pairing request cannot be
// played again.
std::expected<OpenedToken, RouteReply> open_sealed_token(const PcIdentity& pc, const PairRequest& r) {
  auto envelope = read_record_value<Envelope>(r.body["session_token_enc"]);
  if (!envelope) return std::unexpected(refuse(400, "Bad sealed token"));

  auto key = server::derive_pairing_key(r.phone_public_key, r.phone_uuid, pc.pc_uuid);
  if (!key) {
    log_unproven("key derive", "❌ Pairing rejected: key derive failed: " + key.error());
    return std::unexpected(refuse(400, "Key exchange failed"));
  }
  auto plaintext = open_envelope(*key, *envelope);
  if (!plaintext) {
    log_unproven("sealed token", "🔒 Pairing rejected: sealed token wouldnt open (wrong keys / MITM?)");
    return std::unexpected(refuse(401, "Unauthorized"));
  }
  const std::int64_t now_ms = server_deps().now_ms();
  if (!server::envelope_fresh(now_ms, envelope->ts, server::kSealedTokenWindowMs)) {
    const std::int64_t d = server::saturating_sub(now_ms, envelope->ts);
    log_unproven("stale", "🔒 Pairing rejected: stale sealed token (" + std::to_string(d) + "ms off)");
    return std::unexpected(refuse(401, "Unauthorized"));
  }
  if (!remember_envelope_at(server_deps().now_ms(), envelope->ts, envelope->seq)) {
    log_unproven("replayed", "🔒 Pairing rejected: replayed sealed token (ts=" + std::to_string(envelope->ts) +
                                 ", seq=" + std::to_string(envelope->seq) + ")");
    return std::unexpected(refuse(401, "Unauthorized"));
  }
  auto jwt = server::sealed_token_from_json(*plaintext);
  if (!jwt) return std::unexpected(refuse(400, "Bad token payload"));
  return OpenedToken{.key = *key, .jwt = std::move(*jwt), .now_ms = now_ms};
}

// The account the phone's token belongs to, when it is this PC's and the
// request's code (if any) pairs. A QR code pairs once, within its lifetime,
// and is used up only by a pairing that is accepted, so a refused first try
// does not spend the code the user is looking at.
std::expected<VerifiedAccount, RouteReply> check_account(const PairRequest& r, const OpenedToken& opened,
                                                         const std::string& address) {
  const auto refuse_code = [] {
    log_unproven("code", "🔒 Pairing rejected: pairing code unknown, used or expired");
    return refuse(403, "This pairing code has expired. Show the QR code again and rescan it.");
  };
  if (r.qr_token && check_pairing_token(*r.qr_token, opened.now_ms) != PairingTokenUse::accepted)
    return std::unexpected(refuse_code());

  const auto account = verify_account_token(opened.jwt, address);
  if (!account && account.error() == AccountRefusal::busy) {
    log_unproven("account busy", "⏳ Pairing refused for now: every account check of its address is waiting on the backend");
    return std::unexpected(refuse(503, "The PC is still checking other pairing requests. Try again in a moment."));
  }
  if (!account && account.error() == AccountRefusal::too_many) {
    log_unproven("account limit", "⏳ Pairing refused for now: its address used its account checks of the last 10 s");
    return std::unexpected(refuse(429, "Too many pairing requests came from this address. Try again in a few seconds."));
  }
  const auto desktop_account = account_user_id();
  if (!account || account->id != r.user_id || !desktop_account || *desktop_account != account->id) {
    log_unproven("account", "🔒 Pairing rejected: token isn't a live session for this account (jwt=" +
                                shown(account ? std::optional(account->id) : std::nullopt) +
                                " claimed=" + peer_text(r.user_id) + " pc=" + shown(desktop_account) + ")");
    return std::unexpected(refuse(403, "This phone isn't signed in to the same account as this PC"));
  }
  // Of two accepted requests naming one code, only the first pairs. The time
  // is the request's, so the account lookup does not eat into the lifetime.
  if (r.qr_token && claim_pairing_token(*r.qr_token, opened.now_ms) != PairingTokenUse::accepted)
    return std::unexpected(refuse_code());
  return *account;
}

// The phone becomes the current pairing, and the backend is told in the
// background.
void write_pairing(const PcIdentity& pc, const PairRequest& r, const OpenedToken& opened,
                   const VerifiedAccount& account) {
  log_out("🔐 Pairing: sealed token opened + session key stashed (E2E control plane live)");
  const std::int64_t paired_at = server::now_seconds();
  PairingSession session{.user_id = r.user_id,
                         .user_email = account.email.value_or(r.user_email),
                         .device_type = "phone",
                         .device_name = r.device_name,
                         .phone_uuid = r.phone_uuid,
                         .pc_uuid = pc.pc_uuid,
                         .paired_at = paired_at,
                         .peer_public_key = r.phone_public_key};
  pairing_session::begin(session, opened.key);
  phone_presence::phone_seen({.proof = phone_presence::Proof::pairing, .at = paired_at});
  const server::ServerDeps deps = server_deps();
  emit_event("hl:paired", "null");
  spawn_blocking([session, name = pc.pc_device_name, token = opened.jwt, phone_uuid = r.phone_uuid, pc_uuid = pc.pc_uuid] {
    complete_pairing_task(session, name, token, phone_uuid, pc_uuid);
  });
  log_out("✅ Paired with: " + printable(session.device_name) + " - handshake OK, paired_to write dispatched");
  deps.post_notification_event("online");
}

RouteReply paired_reply(const PcIdentity& pc) {
  json reply = {{"device_name", pc.pc_device_name},
                {"message", "Paired successfully"},
                {"port", pc.server_port},
                {"success", true}};
  return {200, reply.dump()};
}

}  // namespace

RouteReply post_pair(const PcIdentity& pc, std::string_view body_json, const std::string& address) {
  const PairRequest request = read_pair_request(body_json);
  if (auto refusal = refuse_incomplete(pc, request)) return *refusal;
  const auto opened = open_sealed_token(pc, request);
  if (!opened) return opened.error();
  const auto account = check_account(request, *opened, address);
  if (!account) return account.error();
  write_pairing(pc, request, *opened, *account);
  return paired_reply(pc);
}

void complete_pairing_task(const PairingSession& session, const std::string& pc_name, const std::string& phone_token,
                           const std::string& phone_uuid, const std::string& pc_uuid) {
  nlohmann::ordered_json row = {{"user_id", session.user_id},
                                {"device_name", pc_name},
                                {"device_uuid", session.pc_uuid},
                                {"device_type", "desktop"},
                                {"last_online", rfc3339_utc(unix_nanos_now())},
                                {"public_key", base64_encode(x25519_public_key(device_secret_key()))},
                                {"key_updated_at", rfc3339_utc(unix_nanos_now())}};
  http::HttpRequest upsert{.method = "POST",
                           .url = supabase_url() + "/rest/v1/devices?on_conflict=device_uuid",
                           .headers = {{"apikey", supabase_publishable_key()},
                                       {"Authorization", "Bearer " + phone_token},
                                       {"Content-Type", "application/json"},
                                       {"Prefer", "resolution=merge-duplicates"}},
                           .body = row.dump()};
  auto reply = http::send(upsert);
  if (reply && reply->ok())
    out_line("✅ Saved Desktop to Supabase (devices table)");
  else
    log_out("❌ Pairing: failed to save device to Supabase: " + backend_error(reply, "Supabase error"));

  nlohmann::ordered_json link = {{"dev_a", phone_uuid}, {"dev_b", pc_uuid}};
  http::HttpRequest rpc{.method = "POST",
                        .url = supabase_url() + "/rest/v1/rpc/pair_devices",
                        .headers = {{"apikey", supabase_publishable_key()},
                                    {"Authorization", "Bearer " + phone_token},
                                    {"Content-Type", "application/json"}},
                        .body = link.dump()};
  auto linked = http::send(rpc);
  if (linked && linked->ok())
    log_out("🔗 Mutual paired_to reference set (both rows linked)");
  else
    log_out("⚠️ Pairing: failed to set mutual paired_to reference: " + backend_error(linked, "Supabase RPC error"));

  server::derive_e2e_session_key(phone_token, phone_uuid, pc_uuid, 60);
}

}  // namespace hl::pairing
