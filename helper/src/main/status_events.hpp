#pragma once

// The PC's session and power events, reported to the backend's status function
// with the helper's device credential.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "main/state.hpp"
#include "winsys/http.hpp"

namespace hl::helper {

// The request's headers with x-hl-device-secret set to the secret.
HttpHeaders with_device_secret_header(HttpHeaders headers, const std::string& secret);

// The body: {"device_name", "event_type", "pc_uuid"}, keys in ascending order.
std::string status_event_body(const HelperConfig& config, std::string_view word);

// Sends one event; true on a 2xx reply. Nothing is sent (and nothing logged)
// without a credential for the configuration's PC.
bool push_event(const HelperConfig& config, std::string_view word, std::chrono::seconds timeout);

// The worker's sender: drops the same word within 5 s of the last one let
// through; 8 s time-out.
bool push_event_once(std::string_view word);

// Announces "online" once after start: up to 12 attempts, waits of 2, 4, 8,
// 16 and then 30 s after each failed one. A thread body; a stop request ends
// it at its next wait (an attempt under way is finished first).
void announce_online(std::stop_token stop = {});

// Forgets the last event (tests).
void reset_last_event_for_testing();

}  // namespace hl::helper
