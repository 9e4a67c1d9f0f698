/*
 * Builds requests for the hosted backend without sending them: backend_rpc fills in the method and
 * procedure path and leaves the headers to backend_request. The caller passes the result to send.
 */
#include "http/backend.hpp"

namespace hl::http {

HttpRequest backend_request(const BackendAuth& auth, std::string method, std::string_view path,
                            std::optional<std::string> json_body, std::chrono::milliseconds timeout,
                            std::optional<std::string> prefer) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = auth.base_url + std::string(path);
  r.timeout = timeout;
  r.headers.emplace_back("apikey", auth.publishable_key);
  r.headers.emplace_back("Authorization", "Bearer " + auth.access_token);
  // Tests for presence, not content: an empty string still gets the content type, while nullopt
  // adds neither header nor body.
  if (json_body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(*json_body);
  }
  if (prefer) r.headers.emplace_back("Prefer", std::move(*prefer));
  return r;
}

HttpRequest backend_rpc(const BackendAuth& auth, std::string_view procedure, std::string json_args,
                        std::chrono::milliseconds timeout) {
  return backend_request(auth, "POST", "/rest/v1/rpc/" + std::string(procedure), std::move(json_args), timeout);
}

// Encoding keeps characters such as "&" in the value from ending the query parameter.
std::string eq_filter(std::string_view value) { return "eq." + percent_encode(value); }

}  // namespace hl::http
