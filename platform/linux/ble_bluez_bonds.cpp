#include "ble_bluez_bonds.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::platform::ble::bluez {

std::optional<std::string> BondBook::holder(const std::string& device) {
  std::lock_guard lock(m_);
  load();
  auto it = holders_.find(device);
  if (it == holders_.end()) return std::nullopt;
  return it->second;
}

void BondBook::note(const std::string& device, const std::string& adapter) {
  std::lock_guard lock(m_);
  load();
  auto [it, added] = holders_.try_emplace(device, adapter);
  if (!added && it->second == adapter) return;
  it->second = adapter;
  save();
}

std::optional<std::filesystem::path> BondBook::path() {
  auto local = local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "Harborlume" / "bluetooth-bonds.json";
}

// Under m_. An unreadable record is an empty one: a lookup miss then stays
// an error, which keeps the bond.
void BondBook::load() {
  if (loaded_) return;
  loaded_ = true;
  auto file = path();
  if (!file) return;
  auto bytes = read_file(*file);
  if (!bytes) return;
  auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!j.is_object()) return;
  for (auto& [device, adapter] : j.items())
    if (adapter.is_string()) holders_[device] = adapter.get<std::string>();
}

// Under m_. A record that cannot be written is kept in memory for this run.
void BondBook::save() {
  auto file = path();
  if (!file) return;
  if (!make_private_dirs(file->parent_path())) return;
  nlohmann::json j(holders_);
  (void)write_file_atomic(*file, std::string_view(j.dump(2)));
}

BondBook& bond_book() {
  static BondBook* book = new BondBook();  // the lookups' threads may outlive static destruction
  return *book;
}

}  // namespace hl::platform::ble::bluez
