#include "platform/ble.hpp"

namespace hl::platform::ble {
namespace {
class NoHost : public Host {
 public:
  Op<std::vector<Radio>> radios() override { return done_op<std::vector<Radio>>(std::vector<Radio>{}); }
  Op<std::shared_ptr<Device>> device_from_address(std::uint64_t) override {
    return done_op<std::shared_ptr<Device>>(std::unexpected(std::string("no Bluetooth")));
  }
  Result<std::shared_ptr<AdvertisementWatcher>> create_watcher() override {
    return std::unexpected(std::string("no Bluetooth"));
  }
  std::optional<std::string> unavailable_reason() override { return "no Bluetooth"; }
};
}  // namespace
std::shared_ptr<Host> system_host() { return std::make_shared<NoHost>(); }
}  // namespace hl::platform::ble
