#pragma once

// The test push of the Diagnostics section: asks the backend's edge function
// desktop-status-notification, in diagnostic mode, to push a test
// notification to the paired phone, and turns its reply into one line for
// the window:
//   "<outcome>  [<status>]  receipt - <reply body>"
// The outcome comes from markers in the reply body only; any status is a
// reply, not a failure.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "http/http.hpp"

namespace hl::support {

inline constexpr std::chrono::milliseconds kTestPushTimeout{15'000};

// The request: POST <base>/functions/v1/desktop-status-notification with
// "Authorization: Bearer <token>" and the JSON content type (no apikey), the
// body {"device_name","diagnostic":true,"event_type":"test","pc_uuid","user_id"}.
http::HttpRequest test_push_request(std::string_view base_url, std::string_view access_token,
                                    const PairingSession& session, std::string_view device_name,
                                    std::chrono::milliseconds timeout = kTestPushTimeout);

// The outcome the reply body shows (first matching rule wins).
std::string_view test_push_outcome(std::string_view body);

// "200 OK"; "599 <unknown status code>" for a code without a reason phrase.
std::string status_line(int status);

// The report, or "Sign in first, then try the test push again", "No paired
// phone session yet - open the iOS app once first", "request failed: <why>".
std::expected<std::string, std::string> send_test_push(std::string_view base_url,
                                                       std::chrono::milliseconds timeout = kTestPushTimeout);

}  // namespace hl::support
