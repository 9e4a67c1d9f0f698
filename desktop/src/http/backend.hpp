#pragma once

// Requests to the hosted backend in its standard form: the base URL followed by
// the path; "apikey" with the publishable key; "Authorization" with "Bearer "
// and an access token; "Content-Type: application/json" with a JSON body.
// Procedures are POSTed to "/rest/v1/rpc/<name>" with "p_"-prefixed keys.
//
//   BackendAuth auth{supabase_url(), supabase_publishable_key(), *account_token()};
//   auto r = http::send(backend_rpc(auth, "mark_device_offline", body, 3s));
//
// (state/backend.hpp builds a BackendAuth from the settings and the signed-in
// account.)

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace hl::http {

struct BackendAuth {
  std::string base_url;         // scheme and host, no trailing slash
  std::string publishable_key;  // sent as "apikey"
  std::string access_token;     // sent as "Authorization: Bearer <token>"
};

// A request to base_url + path with the standard headers; `json_body` adds the
// JSON content type; `prefer` adds the "Prefer" header the row reads use.
HttpRequest backend_request(const BackendAuth& auth, std::string method, std::string_view path,
                            std::optional<std::string> json_body = std::nullopt,
                            std::chrono::milliseconds timeout = kDefaultTimeout,
                            std::optional<std::string> prefer = std::nullopt);

// POST base_url + "/rest/v1/rpc/" + procedure with the JSON object of arguments.
HttpRequest backend_rpc(const BackendAuth& auth, std::string_view procedure, std::string json_args,
                        std::chrono::milliseconds timeout = kDefaultTimeout);

// A PostgREST filter value: "eq." + the percent-encoded value, ready to follow
// "column=" in a query.
std::string eq_filter(std::string_view value);

}  // namespace hl::http
