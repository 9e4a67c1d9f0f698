#pragma once

// The mirroring status (the feature's ANCS_STATUS, ancs/feature.hpp) with its
// "ancs:status" event, the report of its phase to the backend (procedure
// update_ancs_status), and the toast switch.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/global.hpp"
#include "core/records.hpp"

namespace hl {

// The last phase the backend confirmed. Kept with the one status lane that
// posts the phases (status.cpp), not with the feature.
inline Global<std::string> ANCS_LAST_PUBLISHED;

}  // namespace hl

namespace hl::ancs {

class AncsFeature;

// Stores the status, emits "ancs:status" with it (every call, changed or not)
// and publishes its phase.
void set_ancs_status(AncsFeature& ancs, std::string phase, bool enabled, bool paired,
                     std::optional<std::string> device_name, std::optional<std::string> message);

AncsStatus ancs_get_status(const AncsFeature& ancs);

// Reports a phase to the backend unless it is the one the backend last
// confirmed. Only "off" is reported while signed out; nothing is sent before
// the PC's id is known or while no access token is held. A phase counts as
// published once the backend has answered it with 2xx. One post is on its way
// at a time; when it completes, the phase wanted by then is posted if it is
// not the one confirmed, so a change made while a post is on its way is never
// lost. After a failed post the next waits ancs_status_retry_delay. Each
// post, first try or retry, takes the access token held when it is sent;
// with none held nothing is posted or retried.
void publish_ancs_status(const std::string& phase);

// The pause after `failures` (1 or more) failed posts in a row: 5 s,
// doubling, at most 5 minutes.
std::chrono::milliseconds ancs_status_retry_delay(int failures);

// Sign-out: forget what was published and report "off" (once, with the token
// held at the call; its retries need a token held then).
void publish_ancs_off();
// Sign-in: forget what was published and report the current phase again.
void republish_ancs_status(const AncsFeature& ancs);

void set_ancs_toasts(AncsFeature& ancs, bool enabled);

// The backend call for one phase (it blocks; the status lane runs it); true
// when the backend answered 2xx.
bool ancs_status_post(const std::string& access_token, const std::string& device_uuid, const std::string& phase);

// Test timings: the tests' backend is a loopback server whose address the
// settings hold.
// Waits until no post is on its way or due (the poster ended, or pauses after
// a failure); false when `limit` passed first.
bool wait_status_posts_for_testing(std::chrono::milliseconds limit = std::chrono::seconds(10));
// The pause the poster keeps now (0 when none), and an end to it.
std::chrono::milliseconds status_pause_for_testing();
void end_status_pause_for_testing();

}  // namespace hl::ancs
