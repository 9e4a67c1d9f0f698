#include "pairing/restore.hpp"

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "lib/account.hpp"
#include "logging/console.hpp"
#include "server/session_key.hpp"
#include "state/env.hpp"

namespace hl::pairing {
namespace {

using server::derive_pairing_key, server::now_seconds, server::ServerDeps, server::server_deps;

// How long a listing of the account's phones answers for the phones on it,
// and how many of them it keeps.
constexpr std::int64_t kRestoreListingS = 30;
constexpr std::size_t kRestoreListingMax = 16;

std::optional<server::RestorablePhone> listed_phone(const RestorablePhones& listing, const std::string& device_id,
                                            const std::string& pc_id, std::int64_t now) {
  if (listing.listed_at == 0 || now - listing.listed_at > kRestoreListingS) return std::nullopt;
  for (const auto& phone : listing.phones)
    if (phone.pairing.phone_uuid == device_id && phone.pairing.pc_uuid == pc_id) return phone;
  return std::nullopt;
}

// A row of the listing as a pairing with its key; none when the row lacks a
// field or its public key gives no key.
std::optional<server::RestorablePhone> restorable(const nlohmann::json& row, const std::string& pc_id, std::int64_t now) {
  if (!row.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto device_id = text("device_uuid");
  auto user_id = text("user_id");
  auto device_name = text("device_name");
  auto paired_at = text("paired_at");
  auto peer = text("public_key");
  if (!device_id || !user_id || !device_name || !paired_at || !peer) return std::nullopt;
  auto key = derive_pairing_key(*peer, *device_id, pc_id);
  if (!key) return std::nullopt;
  return server::RestorablePhone{.pairing = {.user_id = *user_id,
                                     .user_email = *user_id,
                                     .device_type = "phone",
                                     .device_name = *device_name,
                                     .phone_uuid = *device_id,
                                     .pc_uuid = pc_id,
                                     .paired_at = parse_rfc3339_seconds(*paired_at).value_or(now),
                                     .peer_public_key = peer},
                         .key = *key};
}

}  // namespace

// One look-up lists every phone of the account paired to this PC, and a phone
// on that listing is restored from it without waiting for the next look-up:
// the look-ups are spaced for every device id together, so a flood of made-up
// ids takes each of them, but none keeps the account's own phone from its
// restore.
std::optional<server::RestorablePhone> restore_lost_pairing(const std::string& device_id, const std::string& pc_id) {
  auto token = account_token();
  if (!token) return std::nullopt;
  const std::int64_t now = now_seconds();
  if (auto known = listed_phone(SESSION_RESTORE_PHONES.get(), device_id, pc_id, now)) return known;
  const bool go = SESSION_RESTORE_LAST.update([&](std::int64_t& last) {
    if (now - last <= 2) return false;
    last = now;
    return true;
  });
  if (!go) return std::nullopt;

  out_line("🔄 No active session, checking Supabase for paired device...");
  const ServerDeps deps = server_deps();
  http::HttpRequest request;
  request.method = "GET";
  // The PC's id is percent-encoded so that it can only ever name one device.
  request.url = supabase_url() +
                "/rest/v1/devices?device_type=eq.phone&select=device_uuid,user_id,device_name,paired_at,public_key,"
                "peer:paired_to!inner(device_uuid)&peer.device_uuid=eq." +
                http::percent_encode(pc_id) + "&limit=" + std::to_string(kRestoreListingMax);
  request.headers = {{"apikey", supabase_publishable_key()}, {"Authorization", "Bearer " + *token}};
  request.timeout = deps.backend_read_limit;
  auto reply = http::send(request);
  if (!reply) return std::nullopt;
  if (!reply->ok()) {
    out_line("❌ Supabase query failed: " + http::status_text(reply->status));
    return std::nullopt;
  }
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_array()) return std::nullopt;
  RestorablePhones listing{.listed_at = now, .phones = {}};
  for (const auto& row : body) {
    if (listing.phones.size() == kRestoreListingMax) break;
    if (auto phone = restorable(row, pc_id, now)) listing.phones.push_back(std::move(*phone));
  }
  auto found = listed_phone(listing, device_id, pc_id, now);
  SESSION_RESTORE_PHONES.set(std::move(listing));
  return found;
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't') || at(10, ' ')) || !at(13, ':') || !at(16, ':'))
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  if (at(pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at(pos, 'Z') || at(pos, 'z')) {
    ++pos;
  } else if (at(pos, '+') || at(pos, '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || !at(pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int y = *year - (*month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (*month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace hl::pairing
