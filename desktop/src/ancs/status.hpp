#pragma once

// The mirroring status (ANCS_STATUS) with its "ancs:status" event, the report
// of its phase to the backend (procedure update_ancs_status), and the toast
// switch.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace hl::ancs {

// Stores the status, emits "ancs:status" with it (every call, changed or not)
// and publishes its phase.
void set_ancs_status(std::string phase, bool enabled, bool paired, std::optional<std::string> device_name,
                     std::optional<std::string> message);

AncsStatus ancs_get_status();

// Reports a phase to the backend unless it is the one last confirmed (or now
// on its way). Only "off" is reported while signed out; nothing is sent before
// the PC's id is known or while no access token is held. A phase counts as
// published once the backend has answered it with 2xx, so one that could not
// be sent, or was refused, is sent again the next time it is set.
void publish_ancs_status(const std::string& phase);

// Sign-out: forget what was published and report "off".
void publish_ancs_off();
// Sign-in: forget what was published and report the current phase again.
void republish_ancs_status();

void set_ancs_toasts(bool enabled);

// The backend call for one phase, on a short-lived thread of its own; true
// when the backend answered 2xx.
bool ancs_status_post(const std::string& access_token, const std::string& device_uuid, const std::string& phase);

// Test hook: `post` replaces the backend call (it runs on the calling thread);
// an empty function restores the real one.
using StatusPoster = std::function<bool(const std::string& token, const std::string& uuid, const std::string& phase)>;
void set_status_poster_for_testing(StatusPoster post);

}  // namespace hl::ancs
