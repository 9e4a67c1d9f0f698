#pragma once

// The one owner of the mDNS advertisement's life: started at start-up, again
// after a change of LAN address and at sign-in, stopped at sign-out. The
// running registration is MDNS_DAEMON, its state MDNS_ACTIVE, its parameters
// MDNS_ADVERT (lib/globals.hpp).

#include <expected>
#include <string>

#include "lib/handles.hpp"

namespace hl::mdns {

// Shuts down a running registration, says "📡 Starting mDNS service
// broadcast..." (unless a failure is on record, see failure_is_new), registers
// the advertisement through MDNS_STARTER and keeps it in MDNS_DAEMON.
// MDNS_ACTIVE tells the outcome; the reason of a failure is returned for the
// caller's line.
std::expected<void, std::string> advertise(const MdnsAdvert& advert);

// Shuts the registration down; MDNS_ACTIVE is false after. True when one ran.
bool stop_advertising();

// Whether a failure with this reason is to be printed: the same reason again
// (each sign-in retries the registration) stays quiet until mDNS has run once
// more, so a host without a responder gets one line, not one per sign-in.
bool failure_is_new(const std::string& error);

// Start-up's registration: advertise, then "✅ mDNS started successfully" or
// the warning "⚠️ Failed to start mDNS: …" (the program runs on without mDNS).
// spawn_start runs it on a thread of its own.
void start_at_startup(MdnsAdvert advert);
void spawn_start(MdnsAdvert advert);

// The responder-backed registration that start-up installs as MDNS_STARTER.
std::expected<std::shared_ptr<MdnsRegistration>, std::string> register_advert(const MdnsAdvert& advert);

}  // namespace hl::mdns
