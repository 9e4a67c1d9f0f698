#pragma once

// Status events about this PC ("online", "shutdown") to the backend's edge
// function desktop-status-notification, which passes them on to the phone.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "http/http.hpp"

namespace hl {

inline constexpr std::string_view kStatusFunctionPath = "/functions/v1/desktop-status-notification";
inline constexpr std::chrono::milliseconds kShutdownEventTimeout{3'000};
inline constexpr std::chrono::milliseconds kStatusEventTimeout{10'000};

// The PC's name for the event: the host name, or "Desktop" when it cannot be read.
std::string status_device_name();

// The request for one event: POST <base>/functions/v1/desktop-status-notification
// with "Authorization: Bearer <token>" and the JSON content type (no apikey),
// the body {"device_name", "event_type", "pc_uuid", "user_id"}.
http::HttpRequest status_event_request(std::string_view base_url, std::string_view access_token,
                                       std::string_view kind, const PairingSession& session,
                                       std::string_view device_name);

// What carries an event's request to the backend: http::send, or a test's
// recorder.
using StatusSender = std::function<std::expected<http::HttpResponse, std::string>(const http::HttpRequest&)>;

// Sends one event for the current pairing through `send`. Nothing happens
// while signed out or unpaired. "shutdown" is sent before returning (at most
// 3 s); every other kind from a thread of its own. Never reports failure.
void post_notification_event(std::string_view kind, StatusSender send = http::send);

// Body of the thread of a non-shutdown event.
void status_notification_thread(http::HttpRequest request, std::string kind, const StatusSender& send);

}  // namespace hl
