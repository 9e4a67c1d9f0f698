#pragma once

// The mDNS responder: announces DNS-SD service records on the local network.
// On this host it is a client of avahi-daemon (over D-Bus); on Windows the same
// header would stand in front of DnsServiceRegister.
//
//   auto responder = platform::start_mdns_responder();      // connect
//   responder.value()->register_service(record);             // announce
//   responder.value()->shutdown();                           // withdraw

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hl::platform {

struct MdnsServiceRecord {
  std::string instance_name;  // shown to browsers, any UTF-8
  std::string service_type;   // as "_harborlume._tcp.local." (the ".local." domain may be left off)
  std::string host_name;      // as "MYPC.local." (a trailing dot is optional)
  std::string address;        // IPv4 or IPv6 literal that host_name resolves to
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // key=value entries, in order
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  // Registers one service record and returns once the responder has taken it
  // (or has refused it: the error text then says why). One record per responder.
  virtual std::expected<void, std::string> register_service(const MdnsServiceRecord& record) = 0;

  // Withdraws the record and stops the responder; later calls do nothing.
  virtual void shutdown() = 0;
};

// Starts a responder; the error text when none can be started (for example
// when no mDNS daemon is reachable on this host).
std::expected<std::unique_ptr<MdnsResponder>, std::string> start_mdns_responder();

// Checks a TXT entry as DNS-SD requires: key and value together at most 255
// bytes, the key non-empty printable ASCII without "=". The error text, or none.
std::expected<void, std::string> check_txt_entry(const std::string& key, const std::string& value);

}  // namespace hl::platform
