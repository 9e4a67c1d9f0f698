#pragma once

// The BlueZ stand-in (tools/bluez_phone) on a private D-Bus bus, started and
// stopped by its process ids, for tests of the BlueZ layer: a dbus-daemon of
// its own and the stand-in playing an iPhone on it. Its events are read as
// JSON lines; commands are written the same way.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace hl::ancs::testing {

class BluezStandIn {
 public:
  BluezStandIn();
  ~BluezStandIn();

  // The bus address (for DBUS_SYSTEM_BUS_ADDRESS); empty when it could not start.
  const std::string& bus_address() const { return address_; }
  // Why it could not start.
  const std::string& failure() const { return failure_; }

  void send(const nlohmann::json& command);
  // Sends a command and waits until the stand-in has carried it out; false
  // when it did not say so within 10 s.
  bool run(const nlohmann::json& command);
  // The first event with this "event" value (and, when given, these fields),
  // waiting up to `limit`; none when it did not come.
  std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::milliseconds limit,
                                           const nlohmann::json& fields = nlohmann::json::object());
  std::vector<nlohmann::json> events() const;
  std::size_t count(const std::string& name) const;

  // Calls org.bluez on the bus with `gdbus call`, as a person would; its
  // exit status, -1 when it did not run.
  int gdbus_call(const std::string& object_path, const std::string& method, const std::vector<std::string>& args);

 private:
  void read_loop();

  std::filesystem::path dir_;
  std::string address_, failure_;
  pid_t bus_pid_ = -1, phone_pid_ = -1;
  int to_phone_ = -1, from_phone_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

}  // namespace hl::ancs::testing
