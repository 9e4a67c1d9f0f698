#pragma once

// The one owner of the mDNS advertisement's life: started at start-up, again
// after a change of LAN address and at sign-in, stopped at sign-out. The
// running registration is MDNS_DAEMON; its state MDNS_ACTIVE and its
// parameters MDNS_ADVERT are in lib/globals.hpp, for the modules that read
// them without using this one.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/global.hpp"
#include "lib/handles.hpp"
#include "mdns/mdns.hpp"

namespace hl {

// Registers the mDNS advertisement (advertise calls it); start-up installs
// the responder, tests a fake. Empty: "mDNS advertising is not available in
// this build."
using MdnsStarter = std::function<std::expected<std::shared_ptr<MdnsRegistration>, std::string>(const MdnsAdvert&)>;
inline Global<MdnsStarter> MDNS_STARTER;

// The running mDNS registration, or null. A handle replaced or taken out is
// shut down by whoever took it.
inline Global<std::shared_ptr<MdnsRegistration>> MDNS_DAEMON;

}  // namespace hl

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
