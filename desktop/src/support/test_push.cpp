/*
 * Sends a diagnostic push request for the paired phone and condenses the reply into one line. The
 * sending function first needs an account token and then a phone session, builds the request from
 * both, and reads the outcome from the reply body by plain text search. The HTTP status is shown
 * next to that outcome but never decides it, and the raw body is appended in full.
 */
#include "support/test_push.hpp"

#include <nlohmann/json.hpp>

#include "http/reason_phrase.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "notifications/status_events.hpp"

namespace hl::support {

http::HttpRequest test_push_request(std::string_view base_url, std::string_view access_token,
                                    const PairingSession& session, std::string_view device_name,
                                    std::chrono::milliseconds timeout) {
  // A generic object: its keys go out in ascending order.
  nlohmann::json body = {{"device_name", device_name},
                         {"diagnostic", true},
                         {"event_type", "test"},
                         {"pc_uuid", session.pc_uuid},
                         {"user_id", session.user_id}};
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base_url) + std::string(kStatusFunctionPath);
  request.headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Content-Type", "application/json"}};
  // With the replace handler, invalid UTF-8, for example in a device name, becomes the replacement
  // character; the default handler would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = timeout;
  return request;
}

// The body is searched as text and not parsed, so a reply that is not JSON works too. Matching is
// exact in case and spacing: "status": "ok" with a space does not count as ok.
std::string_view test_push_outcome(std::string_view body) {
  auto has = [&](std::string_view marker) { return body.find(marker) != std::string_view::npos; };
  if (has(R"("status":"ok")") && has("receipts")) return "✅ delivered (receipt ok)";
  // Tested before the credentials markers, so a body holding both is reported as a dead token.
  if (has("DeviceNotRegistered")) return "❌ token dead (DeviceNotRegistered) - reopen the iOS app to re-register";
  if (has("InvalidCredentials") || has("MismatchSenderId"))
    return "❌ APNs credentials problem - run `eas credentials` for the iOS app";
  if (has("NO REGISTERED DEVICE TOKENS") || has("no push token for the paired phone"))
    return "❌ no token stored - open the iOS app while signed in";
  if (has("no paired phone")) return "❌ this PC isn't paired with an iPhone - pushes only go to the paired one";
  return "⚠️ see raw response";
}

std::string status_line(int status) {
  auto phrase = http::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.value_or("<unknown status code>"));
}

std::expected<std::string, std::string> send_test_push(std::string_view base_url, std::chrono::milliseconds timeout) {
  // Both checks come before the request, so nothing is sent while signed out or unpaired; a
  // missing account is reported first.
  auto token = account_token();
  if (!token) return std::unexpected(std::string("Sign in first, then try the test push again"));
  auto session = CURRENT_SESSION.get();
  if (!session) return std::unexpected(std::string("No paired phone session yet - open the iOS app once first"));
  auto reply = http::send(test_push_request(base_url, *token, *session, status_device_name(), timeout));
  // Only an exchange that brought no reply ends here; a 500 with an empty body still produces a
  // report.
  if (!reply) return std::unexpected("request failed: " + reply.error());
  return std::string(test_push_outcome(reply->body)) + "  [" + status_line(reply->status) + "]  receipt - " +
         reply->body;
}

}  // namespace hl::support
