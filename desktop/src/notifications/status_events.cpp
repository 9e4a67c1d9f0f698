/*
 * Builds and sends small JSON events about this PC for the current pairing.
 * post_notification_event takes the token and session, builds the request on the caller's thread,
 * then either sends it there or hands it to a detached thread that logs the outcome.
 */
#include "notifications/status_events.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/global.hpp"
#include "lib/account.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "platform/system.hpp"
#include "state/env.hpp"

namespace hl {

std::string status_device_name() { return platform::computer_name().value_or("Desktop"); }

http::HttpRequest status_event_request(std::string_view base_url, std::string_view access_token,
                                       std::string_view kind, const PairingSession& session,
                                       std::string_view device_name) {
  nlohmann::json body{{"device_name", device_name},
                      {"event_type", kind},
                      {"pc_uuid", session.pc_uuid},
                      {"user_id", session.user_id}};
  // Dumping with the replace handler matters for the device name: invalid UTF-8 becomes a
  // replacement character, where the default handler would throw.
  return http::HttpRequest{
      .method = "POST",
      .url = std::string(base_url) + std::string(kStatusFunctionPath),
      .headers = {{"Authorization", "Bearer " + std::string(access_token)}, {"Content-Type", "application/json"}},
      .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      .timeout = kind == "shutdown" ? kShutdownEventTimeout : kStatusEventTimeout,
  };
}

void post_notification_event(std::string_view kind, StatusSender send) {
  auto token = account_token();
  if (!token) return;
  auto session = CURRENT_SESSION.get();
  if (!session) return;
  // Token and session are fixed in the request here, so a sign-out after this point does not
  // change an event already on its way.
  http::HttpRequest request =
      status_event_request(supabase_url(), *token, kind, *session, status_device_name());
  // Sent on the calling thread because a detached thread would not outlive the process. The
  // timeout of the request bounds the wait.
  if (kind == "shutdown") {
    (void)send(request);
    out_line("📤 Sent shutdown notification (blocking)");
    return;
  }
  // No thread to spare: the event is dropped, the caller carries on.
  (void)try_spawn_detached("status event", [request = std::move(request), kind = std::string(kind),
                                            send = std::move(send)] {
    // The closure owns request, kind and sender, since the caller's string_view may be gone by the
    // time this runs.
    status_notification_thread(request, kind, send);
  });
}

void status_notification_thread(http::HttpRequest request, std::string kind, const StatusSender& send) {
  auto response = send(request);
  // Only a missing reply counts as failed here; any HTTP status, 500 included, is logged below
  // with its text.
  if (!response) {
    err_line("❌ Status notification '" + kind + "' failed: " + response.error());
    return;
  }
  out_line("📤 Status notification '" + kind + "' sent (" + http::status_text(response->status) + ")");
}

}  // namespace hl
