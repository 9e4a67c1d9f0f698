#pragma once

// mDNS advertising of the LAN server: one DNS-SD record "_harborlume._tcp" for
// this PC, whose TXT "id" is a digest of the PC's uuid (so the uuid itself is
// never broadcast) and whose TXT "name" is the PC's name.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lib/handles.hpp"
#include "platform/mdns.hpp"

namespace hl {

// A running mDNS registration. Dropping the last reference does not stop it;
// whoever replaces or takes the handle out of MDNS_DAEMON calls shutdown().
class MdnsRegistration {
 public:
  virtual ~MdnsRegistration() = default;
  virtual void shutdown() = 0;
};

}  // namespace hl

namespace hl::mdns {

// Lower-case hex SHA-256 of "harborlume-mdns-v1:" + the uuid with A-Z lowered.
std::string mdns_txt_id(const std::string& pc_uuid);

// The host name the record announces for a PC of this name ("MYPC.local."):
// a phone may reach the LAN server by it.
std::string mdns_host_name(const std::string& pc_name);

// The record announced for this PC (exposed for tests).
platform::MdnsServiceRecord mdns_service_record(std::uint16_t port, const std::string& lan_ip,
                                                const std::string& pc_uuid, const std::string& pc_name);

// What starts a responder: the host's (platform::start_mdns_responder), or
// a stand-in of a test's.
using MdnsResponderFactory =
    std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> (*)();

// Starts a responder from `start_responder` and registers the record; the
// handle keeps it running until shutdown(). Errors are returned as text;
// nothing is retried. The start line is advertise()'s, which says it only
// where an outcome follows.
std::expected<std::shared_ptr<MdnsRegistration>, std::string> start_mdns_broadcast(
    std::uint16_t port, std::string lan_ip, std::string pc_uuid, std::string pc_name,
    MdnsResponderFactory start_responder = &platform::start_mdns_responder);

}  // namespace hl::mdns
