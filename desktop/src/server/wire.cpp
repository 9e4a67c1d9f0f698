#include "server/wire.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace hl::server {
namespace {

using nlohmann::json;

std::expected<json, std::string> parse(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("the text is not valid JSON");
  return value;
}

// Reads the fields of a record from its object form or its array form (values
// in declared order). Missing keys give a null json.
template <std::size_t N>
std::expected<std::array<json, N>, std::string> fields(const json& value, const std::array<const char*, N>& names,
                                                       std::string_view record) {
  std::array<json, N> out{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i)
      if (auto it = value.find(names[i]); it != value.end()) out[i] = *it;
    return out;
  }
  if (value.is_array()) {
    if (value.size() > N) return std::unexpected("too many elements for " + std::string(record));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = value[i];
    return out;
  }
  return std::unexpected("expected " + std::string(record) + " as an object");
}

std::expected<std::string, std::string> required_text(const json& v, const char* name) {
  if (v.is_null()) return std::unexpected(std::string("missing field `") + name + "`");
  if (!v.is_string()) return std::unexpected(std::string("field `") + name + "` is not a string");
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& v, const char* name) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(std::string("field `") + name + "` is not a string");
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

std::expected<Envelope, std::string> envelope_from_json(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  auto f = fields<4>(*value, {"n", "c", "ts", "seq"}, "Envelope");
  if (!f) return std::unexpected(f.error());
  auto& [n, c, ts, seq] = *f;
  Envelope e;
  auto nt = required_text(n, "n");
  if (!nt) return std::unexpected(nt.error());
  auto ct = required_text(c, "c");
  if (!ct) return std::unexpected(ct.error());
  e.n = std::move(*nt);
  e.c = std::move(*ct);
  if (ts.is_null()) return std::unexpected("missing field `ts`");
  if (ts.is_number_integer() && !ts.is_number_unsigned()) {
    e.ts = ts.get<std::int64_t>();
  } else if (ts.is_number_unsigned() &&
             ts.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    e.ts = static_cast<std::int64_t>(ts.get<std::uint64_t>());
  } else {
    return std::unexpected("field `ts` is not a signed 64-bit integer");
  }
  if (seq.is_null()) return std::unexpected("missing field `seq`");
  if (seq.is_number_unsigned()) {
    e.seq = seq.get<std::uint64_t>();
  } else if (seq.is_number_integer() && seq.get<std::int64_t>() >= 0) {
    e.seq = static_cast<std::uint64_t>(seq.get<std::int64_t>());
  } else {
    return std::unexpected("field `seq` is not an unsigned 64-bit integer");
  }
  return e;
}

std::expected<TokenClaim, std::string> token_claim_from_json(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  auto f = fields<4>(*value, {"t", "m", "p", "u"}, "LanClaim");
  if (!f) return std::unexpected(f.error());
  auto& [t, m, p, u] = *f;
  auto tt = required_text(t, "t");
  if (!tt) return std::unexpected(tt.error());
  auto mt = optional_text(m, "m");
  if (!mt) return std::unexpected(mt.error());
  auto pt = optional_text(p, "p");
  if (!pt) return std::unexpected(pt.error());
  auto ut = required_text(u, "u");
  if (!ut) return std::unexpected(ut.error());
  return TokenClaim{std::move(*tt), std::move(*mt), std::move(*pt), std::move(*ut)};
}

std::expected<std::string, std::string> sealed_token_from_json(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  auto f = fields<1>(*value, {"jwt"}, "SealedToken");
  if (!f) return std::unexpected(f.error());
  return required_text((*f)[0], "jwt");
}

std::string envelope_to_json(const Envelope& envelope) {
  nlohmann::ordered_json j;
  j["n"] = envelope.n;
  j["c"] = envelope.c;
  j["ts"] = envelope.ts;
  j["seq"] = envelope.seq;
  return j.dump();
}

std::expected<void, std::string> check_json_body(std::string_view text, bool require_object) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  if (require_object && !value->is_object()) return std::unexpected("expected a JSON object");
  return {};
}

}  // namespace hl::server
