/*
 * Builds this PC's DNS-SD record and announces it through a platform responder.
 * start_mdns_broadcast starts the responder first, then checks the address and the TXT entries,
 * and registers last; a step that fails returns its reason as text. On success the responder moves
 * into a Registration, which owns it until shutdown.
 */
#include "mdns/mdns.hpp"

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "core/encoding.hpp"
#include "logging/console.hpp"

namespace hl::mdns {
namespace {

class Registration final : public MdnsRegistration {
 public:
  explicit Registration(std::unique_ptr<platform::MdnsResponder> responder) : responder_(std::move(responder)) {}
  ~Registration() override = default;
  void shutdown() override {
    // The lock and the reset below let shutdown be called twice or from two threads: the responder
    // is shut down once, and later calls find null.
    std::lock_guard lock(mutex_);
    if (responder_) responder_->shutdown();
    responder_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::MdnsResponder> responder_;
};

}  // namespace

std::string mdns_txt_id(const std::string& pc_uuid) {
  std::string lowered = pc_uuid;
  // Only ASCII letters change, whatever the locale, so a uuid written in either case gives the
  // same id.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return sha256_hex(as_bytes("harborlume-mdns-v1:" + lowered));
}

std::string mdns_host_name(const std::string& pc_name) { return pc_name + ".local."; }

platform::MdnsServiceRecord mdns_service_record(std::uint16_t port, const std::string& lan_ip,
                                                const std::string& pc_uuid, const std::string& pc_name) {
  return {.instance_name = pc_name,
          .service_type = "_harborlume._tcp.local.",
          .host_name = mdns_host_name(pc_name),
          .address = lan_ip,
          .port = port,
          .txt = {{"id", mdns_txt_id(pc_uuid)}, {"name", pc_name}}};
}

std::expected<std::shared_ptr<MdnsRegistration>, std::string> start_mdns_broadcast(
    std::uint16_t port, std::string lan_ip, std::string pc_uuid, std::string pc_name,
    MdnsResponderFactory start_responder) {
  auto responder = start_responder();
  if (!responder) return std::unexpected(responder.error());
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(lan_ip, ec);
  // The responder already runs here, so each failure from now on shuts it down before returning.
  // IPv4 and IPv6 literals pass; a host name does not.
  if (ec) {
    (*responder)->shutdown();
    return std::unexpected("invalid IP address syntax");
  }
  const auto record = mdns_service_record(port, lan_ip, pc_uuid, pc_name);
  for (const auto& [key, value] : record.txt) {
    if (auto ok = platform::check_txt_entry(key, value); !ok) {
      (*responder)->shutdown();
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = (*responder)->register_service(record); !ok) {
    (*responder)->shutdown();
    return std::unexpected(ok.error());
  }
  const std::string line = "✅ mDNS service registered: " + pc_name + " on " + lan_ip + ":" + std::to_string(port);
  out_line(line);
  return std::make_shared<Registration>(std::move(*responder));
}

}  // namespace hl::mdns
