/*
 * Finds an app's icon URL by asking the lookup service over HTTP and reading the first result of
 * its JSON reply. Failures along the way, from the connection to the shape of the reply, end as
 * none, which lookup_app_icon_json turns into null.
 */
#include "ancs/icon.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "state/env.hpp"

namespace hl::ancs {
namespace {

constexpr std::string_view kDefaultLookupBase = "https://itunes.apple.com";
constexpr auto kLookupTimeout = std::chrono::seconds(8);

}  // namespace

std::optional<std::string> icon_url_from_reply(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, tested on the next line.
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto results = j.find("results");
  if (results == j.end() || !results->is_array() || results->empty()) return std::nullopt;
  const auto& first = (*results)[0];
  if (!first.is_object()) return std::nullopt;
  auto art = first.find("artworkUrl512");
  // Falls back when the larger key is absent; one that is present but not a string gives none.
  if (art == first.end()) art = first.find("artworkUrl100");
  if (art == first.end() || !art->is_string()) return std::nullopt;
  return art->get<std::string>();
}

std::optional<std::string> lookup_app_icon_at(std::string_view base_url, std::string_view bundle_id) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  http::HttpRequest req{.method = "GET",
                        .url = base + "/lookup?bundleId=" + http::percent_encode(bundle_id) + "&country=us",
                        .timeout = kLookupTimeout,
                        .max_body = 4u * 1024u * 1024u};
  auto r = http::send(req);
  if (!r) return std::nullopt;
  return icon_url_from_reply(r->body);  // whatever the status
}

std::optional<std::string> lookup_app_icon(std::string_view bundle_id) {
  return lookup_app_icon_at(env_or_baked("HL_APP_STORE_URL", kDefaultLookupBase), bundle_id);
}

std::string lookup_app_icon_json(std::string_view bundle_id) {
  auto url = lookup_app_icon(bundle_id);
  // dump adds the quotes and escapes that make the URL a JSON string.
  return url ? nlohmann::json(*url).dump() : "null";
}

}  // namespace hl::ancs
