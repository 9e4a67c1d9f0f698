#pragma once

// A simulated iPhone behind the Bluetooth LE host interface, in-process, for
// the tests of the link, the session, the setup and the manager. Operations
// complete at once unless told to hang; handlers are called on the thread
// that causes the event (the test's, or the mirroring runtime's for replies).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ancs/testing/test_support.hpp"
#include "platform/ble.hpp"

namespace hl::ancs::testing {

namespace ble = platform::ble;

struct SimPhone {
  // --- what the phone is like (set before the manager runs, or under `mutex`)
  std::uint64_t address = 0xA1B2C3D4E5F6;
  std::optional<std::string> name = "Harborlume \xC2\xB7 iPhone 15";
  bool has_radio = true;
  bool radio_on = true;
  bool advertising = true;
  bool advert_has_service = true;
  bool filter_fails = false;
  bool paired = false;
  bool in_reach = true;
  bool ancs_hidden = false;           // until the Current Time is read
  bool ancs_never = false;            // never shown
  bool has_battery = true;
  bool battery_notify_refused = false;
  std::uint8_t battery = 80;
  ble::PairingStatus authenticated_result = ble::PairingStatus::paired;
  ble::PairingStatus encryption_result = ble::PairingStatus::paired;
  std::string pin = "123456";
  int ds_subscribe_failures = 0;
  std::size_t reply_chunk = 0;  // split Data Source replies into pieces of this size (0: whole)
  ble::GattStatus control_point_status = ble::GattStatus::success;
  std::map<std::uint32_t, Attrs> notifications;
  std::map<std::string, std::string> app_names;

  // --- what happened
  std::vector<Bytes> control_point_writes;
  int unpair_calls = 0;
  int connects = 0;  // successful GATT discoveries of the notification service
  bool nudged = false;

  mutable std::recursive_mutex mutex;

  // --- the phone acting (from the test thread)
  void send_notification(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid);
  void drop_link();
  void restore_link();
  void set_battery(std::uint8_t level);
  void remove_bond();  // the user removed the PC in the phone's settings

  std::vector<Bytes> writes() const {
    std::lock_guard lock(mutex);
    return control_point_writes;
  }

  // Handlers registered by the PC, by characteristic.
  std::map<std::string, std::map<ble::Token, std::function<void(ble::Result<Bytes>)>>> value_handlers;
  std::map<ble::Token, std::function<void(ble::Device&)>> connection_handlers;
  std::map<ble::Token, std::function<ble::Result<void>(const ble::PairingRequest&)>> pairing_handlers;
  std::map<ble::Token, std::function<void(const ble::Advertisement&)>> advert_handlers;
  ble::Token next_token = 1;
  std::shared_ptr<ble::Device> device_object;

  void fire_value(const std::string& uuid, const Bytes& value);
  void fire_connection();
  void on_control_point(const Bytes& value);
};

// The host with one simulated phone.
std::shared_ptr<ble::Host> sim_host(std::shared_ptr<SimPhone> phone);

}  // namespace hl::ancs::testing
