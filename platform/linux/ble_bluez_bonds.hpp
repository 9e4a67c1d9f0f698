#pragma once

// Which adapter holds the bond with each device the host has seen: BlueZ
// keeps bonds per adapter, and only the adapter that holds one can say it is
// gone. Kept by the adapters' own addresses (stable across hciN numbers and
// replugging) in bluetooth-bonds.json in the local data folder, so that it
// survives a restart with the adapter unplugged. Private to
// platform/linux/ble_bluez*.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace hl::platform::ble::bluez {

class BondBook {
 public:
  std::optional<std::string> holder(const std::string& device);
  void note(const std::string& device, const std::string& adapter);

 private:
  static std::optional<std::filesystem::path> path();
  void load();
  void save();

  std::mutex m_;
  bool loaded_ = false;                        // guarded by m_
  std::map<std::string, std::string> holders_;  // device address -> adapter address; guarded by m_
};

BondBook& bond_book();

}  // namespace hl::platform::ble::bluez
