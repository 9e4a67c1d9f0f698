#pragma once

// The GATT link to the bonded iPhone: the radio check, the device for an
// address, and from an address to a working link (bond check, discovery of the
// notification service with an encryption nudge when it stays hidden, its
// three characteristics, the handlers, the subscriptions, a kept GATT session
// and the battery level), and its orderly undoing. Handlers run on the host's
// threads and only turn each callback into a SessionEvent on the channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ancs/channel.hpp"
#include "ancs/runtime.hpp"
#include "core/bytes.hpp"
#include "platform/ble.hpp"

namespace hl::ancs {

namespace ble = platform::ble;

struct SessionEvent {
  enum class Kind : std::uint8_t { notification_source = 0, data_source = 1, connection = 2, battery = 3 };
  Kind kind = Kind::notification_source;
  Bytes value;             // notification_source, data_source
  bool connected = false;  // connection
  std::uint8_t level = 0;  // battery
};
using EventChannel = Channel<SessionEvent>;

struct AncsLink {
  bool battery_token_present = false;
  ble::Token battery_token = 0;
  std::shared_ptr<ble::Device> device;
  std::shared_ptr<ble::GattService> ancs_service;
  std::shared_ptr<ble::GattCharacteristic> notification_source;
  std::shared_ptr<ble::GattCharacteristic> control_point;
  std::shared_ptr<ble::GattCharacteristic> data_source;
  std::shared_ptr<ble::GattSession> gatt_session;
  ble::Token ns_token = 0;
  ble::Token ds_token = 0;
  ble::Token connection_token = 0;
  std::shared_ptr<ble::GattCharacteristic> battery_level;
  std::shared_ptr<ble::GattService> battery_service;
};

// The first Bluetooth radio is there and on; every failure reads as false.
asio::awaitable<bool> ble_radio_ready(Runtime& rt);

asio::awaitable<ble::Result<std::shared_ptr<ble::Device>>> open_ble_device(Runtime& rt, std::uint64_t address);

asio::awaitable<ble::Result<std::shared_ptr<ble::GattCharacteristic>>> find_characteristic(Runtime& rt,
                                                                                          ble::GattService& service,
                                                                                          std::string uuid);

// Up to five attempts, 600 ms × attempt between them.
asio::awaitable<ble::Result<void>> subscribe_characteristic(Runtime& rt, ble::GattCharacteristic& characteristic);

// The error texts the session recognises.
inline constexpr std::string_view kBondRemoved = "BOND_REMOVED";
inline constexpr std::string_view kAncsHidden = "ANCS_HIDDEN";

asio::awaitable<ble::Result<AncsLink>> ancs_connect_and_subscribe(Runtime& rt, std::uint64_t address,
                                                                 const EventChannel::Sender& events);

// Removes the handlers, withdraws the kept connection and closes the services;
// never fails.
void release_ancs_session(AncsLink& link);

}  // namespace hl::ancs
