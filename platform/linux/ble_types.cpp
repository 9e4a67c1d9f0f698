/*
 * Gives Bluetooth values a text form: 16-bit UUIDs are widened over the Bluetooth base UUID, and
 * enums print as a type name with their number, so CacheMode value 1 reads
 * "BluetoothCacheMode(1)".
 */
#include <cstdio>

#include "platform/ble.hpp"

namespace hl::platform::ble {

std::string uuid16(std::uint16_t short_uuid) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0000%04x-0000-1000-8000-00805f9b34fb", static_cast<unsigned>(short_uuid));
  return buf;
}

std::string to_text(CacheMode mode) { return "BluetoothCacheMode(" + std::to_string(static_cast<int>(mode)) + ")"; }

std::string to_text(GattStatus status) {
  return "GattCommunicationStatus(" + std::to_string(static_cast<int>(status)) + ")";
}

std::string to_text(PairingStatus status) {
  return "DevicePairingResultStatus(" + std::to_string(static_cast<int>(status)) + ")";
}

}  // namespace hl::platform::ble
