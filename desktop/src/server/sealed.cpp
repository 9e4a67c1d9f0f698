/*
 * Opens bodies sealed under the session key and turns failures into replies. require_e2e_session
 * finds the pairing a request belongs to, open_with_session_key decrypts its envelope, and
 * accept_once checks the envelope's age and remembers it against replay. Failures travel as a
 * SealedFault, which command_refusal maps to a status and a short JSON error. The session key, the
 * signed-out flag and the remembered envelopes are state shared beyond these functions.
 */
#include "server/sealed.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "logging/unproven.hpp"
#include "server/lan_auth.hpp"

namespace hl::server {
namespace {

// A refusal of a request whose peer has proved nothing, summed up with the
// LAN checks' others by its line.
void refused(const std::string& line) { note_unproven("LAN auth: " + line, line); }

}  // namespace


std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // b's sign tells which end was passed: INT64_MAX - (-1) gives the maximum, INT64_MIN - 1 the
  // minimum.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::uint64_t envelope_distance_ms(std::int64_t now_ms, std::int64_t ts) {
  // The distance of any two i64 values fits in u64 (modular subtraction).
  const auto a = static_cast<std::uint64_t>(now_ms), b = static_cast<std::uint64_t>(ts);
  return now_ms >= ts ? a - b : b - a;
}

// The window reaches both ways, so a ts ahead of the PC's clock counts like one behind it, and the
// edge itself is fresh. window_ms must not be negative: the cast would make -1 the largest u64.
bool envelope_fresh(std::int64_t now_ms, std::int64_t ts, std::int64_t window_ms) {
  return envelope_distance_ms(now_ms, ts) <= static_cast<std::uint64_t>(window_ms);
}

std::expected<std::string, SealedFault> open_with_session_key(const EnvelopeView& envelope) {
  auto key = E2E_SESSION_KEY.get();
  if (!key) return std::unexpected(SealedFault::no_session_key);
  auto plaintext = open_envelope(*key, envelope);
  if (!plaintext) return std::unexpected(SealedFault::wont_open);
  return std::move(*plaintext);
}

std::expected<void, SealedFault> accept_once(const EnvelopeView& envelope, std::int64_t now_ms) {
  // Age comes first, so a stale envelope is not remembered. Success records ts and seq, so this is
  // no check to repeat on the same envelope.
  if (!envelope_fresh(now_ms, envelope.ts)) return std::unexpected(SealedFault::stale);
  if (!remember_envelope_at(now_ms, envelope.ts, envelope.seq)) return std::unexpected(SealedFault::replayed);
  return {};
}

std::optional<PairingSession> require_e2e_session(const std::optional<std::string>& device_uuid) {
  if (SIGNED_OUT.get()) return std::nullopt;
  if (!device_uuid) {
    refused("🔒 e2e: missing x-device-uuid");
    return std::nullopt;
  }
  auto pairing = paired_session_for(*device_uuid);
  if (!pairing) {
    refused("🔒 e2e: no session for device-uuid");
    return std::nullopt;
  }
  // With no account id known the pairing stands as found; a differing one is refused with the same
  // log line as an unknown device.
  if (auto account = account_user_id(); account && *account != pairing->user_id) {
    refused("🔒 e2e: no session for device-uuid");
    return std::nullopt;
  }
  return pairing;
}

std::expected<CmdBody, SealedRefusal> open_command_body(const EnvelopeView& envelope, std::int64_t now_ms) {
  return open_sealed_body<CmdBody>(envelope, now_ms);
}

RouteReply command_refusal(const SealedRefusal& refusal, const EnvelopeView& envelope, std::int64_t now_ms) {
  switch (refusal.fault) {
    case SealedFault::no_session_key: return error_reply(409, "no session key");
    case SealedFault::wont_open:
      out_line("🔒 command rejected: envelope wouldnt open (forgery attempt?)");
      return error_reply(401, "unauthorized");
    case SealedFault::bad_payload: return error_reply(400, "bad payload");
    case SealedFault::stale:
      // Give now_ms the value used for the check, or the logged distance will differ from the one
      // refused.
      out_line("🔒 command rejected: stale envelope (" + std::to_string(envelope_distance_ms(now_ms, envelope.ts)) +
               "ms)");
      return error_reply(401, "stale");
    case SealedFault::replayed:
      out_line("🔒 command rejected: replayed envelope (ts=" + std::to_string(envelope.ts) +
               ", seq=" + std::to_string(envelope.seq) + ")");
      return error_reply(401, "replay");
  }
  return error_reply(400, "bad payload");
}

RouteReply error_reply(int status, std::string_view error) {
  nlohmann::json body{{"error", error}, {"success", false}};
  // Invalid UTF-8 in the text is replaced; the default handler would throw.
  return {status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

LanReply lan_reply(RouteReply reply) {
  return reply.body.empty() ? LanReply::empty(reply.status) : LanReply::json(reply.status, std::move(reply.body));
}

}  // namespace hl::server
