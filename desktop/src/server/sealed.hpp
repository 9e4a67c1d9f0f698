#pragma once

// The one step every sealed LAN request goes through: the envelope's freshness
// against the PC's clock and its (ts, seq) never seen before, and, for the
// bodies sealed under the session key (POST /command, POST /clipboard), the
// opening and the reading of the record inside, with the device header that
// names the pairing in front of them. The checks are the same everywhere; the
// clipboard's route answers its refusals itself, and POST /command's are
// answered here (command_refusal), since the route runner opens that body
// before the handler (RouteProof::sealed_command).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "server/route_reply.hpp"

namespace hl::server {

// How far an envelope's ts may be from the PC's clock, either side: sealed
// bodies (|d| <= 60000 ms) and the sealed tokens of the LAN checks and the
// pairing request (|d| < 60000 ms).
inline constexpr std::int64_t kSealedBodyWindowMs = 60'000;
inline constexpr std::int64_t kSealedTokenWindowMs = 59'999;

// a - b, held at the ends of the range instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// |now - ts|, exact for any two values.
std::uint64_t envelope_distance_ms(std::int64_t now_ms, std::int64_t ts);

// |now - ts| <= window.
bool envelope_fresh(std::int64_t now_ms, std::int64_t ts, std::int64_t window_ms = kSealedBodyWindowMs);

enum class SealedFault {
  no_session_key,  // no pairing key held
  wont_open,       // not sealed under the session key (not the paired phone)
  bad_payload,     // the plaintext is not the route's record
  stale,           // outside kSealedBodyWindowMs
  replayed,        // this (ts, seq) was accepted before
};

struct SealedRefusal {
  SealedFault fault;
  std::string detail;  // the reader's reason for bad_payload
};

// Opens the envelope under E2E_SESSION_KEY and returns its plaintext.
std::expected<std::string, SealedFault> open_with_session_key(const EnvelopeView& envelope);

// Fresh (kSealedBodyWindowMs) and never seen before; remembers it.
std::expected<void, SealedFault> accept_once(const EnvelopeView& envelope, std::int64_t now_ms);

// The whole step for a sealed body: opened, read as R, fresh, not replayed.
template <class R>
std::expected<R, SealedRefusal> open_sealed_body(const EnvelopeView& envelope, std::int64_t now_ms) {
  auto plaintext = open_with_session_key(envelope);
  if (!plaintext) return std::unexpected(SealedRefusal{plaintext.error(), {}});
  auto body = read_record<R>(*plaintext);
  if (!body) return std::unexpected(SealedRefusal{SealedFault::bad_payload, std::move(body.error())});
  if (auto accepted = accept_once(envelope, now_ms); !accepted) return std::unexpected(SealedRefusal{accepted.error(), {}});
  return std::move(*body);
}

// POST /command's body: open_sealed_body for a CmdBody.
std::expected<CmdBody, SealedRefusal> open_command_body(const EnvelopeView& envelope, std::int64_t now_ms);

// How POST /command answers a body that did not pass, with its line: 409 "no
// session key", 401 "unauthorized", 400 "bad payload", 401 "stale", 401
// "replay".
RouteReply command_refusal(const SealedRefusal& refusal, const EnvelopeView& envelope, std::int64_t now_ms);

// The filter in front of the command and clipboard routes, whose bodies are
// sealed themselves: ties the request to the current pairing by x-device-uuid.
std::optional<PairingSession> require_e2e_session(const std::optional<std::string>& device_uuid);

}  // namespace hl::server
