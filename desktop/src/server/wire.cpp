/*
 * Reads LAN request text into typed records and writes envelopes back as text, passing the record
 * reader's error message on unchanged.
 */
#include "server/wire.hpp"

#include "core/json.hpp"

namespace hl::server {

std::expected<EnvelopeView, std::string> envelope_from_json(std::string_view text) {
  return read_record<EnvelopeView>(text);
}

std::expected<LanClaim, std::string> token_claim_from_json(std::string_view text) {
  return read_record<LanClaim>(text);
}

std::expected<std::string, std::string> sealed_token_from_json(std::string_view text) {
  auto token = read_record<SealedToken>(text);
  if (!token) return std::unexpected(token.error());
  // The token is a local about to go away; a member is not moved out by a plain return, so
  // std::move spares a copy.
  return std::move(token->jwt);
}

std::string envelope_to_json(const Envelope& envelope) { return write_compact(envelope); }

std::expected<void, std::string> check_json_body(std::string_view text, bool require_object) {
  // A record's object refuses a key given twice; a body of any value does not.
  auto value = require_object ? parse_json(text) : parse_json_value(text);
  if (!value) return std::unexpected(value.error());
  // Tells well-formed JSON of another kind, such as an array, apart from text that did not parse.
  if (require_object && !value->is_object()) return std::unexpected("expected a JSON object");
  return {};
}

}  // namespace hl::server
