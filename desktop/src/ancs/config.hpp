#pragma once

// The persistent mirroring configuration (ancs.json) and the mirroring log
// (ancs.log), both in the data folder "Harborlume".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "core/json_rules.hpp"

namespace hl::ancs {

struct AncsConfig {
  bool enabled = false;
  std::optional<std::uint64_t> address;  // the bonded iPhone's Bluetooth address (48 bits)
  std::optional<std::string> device_name;
  // Set when the bond was made without authentication (the pairing fell back
  // to encryption only); left out of the file otherwise.
  std::optional<bool> bond_unauthenticated;
  bool operator==(const AncsConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(AncsConfig, (), (enabled, address, device_name, bond_unauthenticated))

std::filesystem::path ancs_config_path();
std::filesystem::path ancs_log_path();

// The configuration from ancs.json; the defaults when it is missing or invalid.
AncsConfig load_ancs_config();
// The configuration in a text; none when it is not a valid ancs.json.
std::optional<AncsConfig> parse_ancs_config(std::string_view text);
// The pretty form written to ancs.json.
std::string ancs_config_text(const AncsConfig& config);
// Writes ancs.json; a failure is printed ("⚠️ ANCS: failed to persist config: …").
void save_ancs_config(const AncsConfig& config);

// ancs.log is started anew once it has grown beyond this size.
inline constexpr std::uintmax_t kAncsLogLimit = 512'000;

// Appends "[MM-DD HH:MM:SS] text" to ancs.log and prints it after "🔔 ANCS ".
void ancs_log(std::string_view text);

// The line ancs_log writes for a text at the given local time.
std::string ancs_log_line(std::string_view text, std::time_t when);

// "0000A1B2C3D4": an address as 12 upper-case hex digits.
std::string address_text(std::uint64_t address);

}  // namespace hl::ancs

namespace hl {
template <>
struct record_rules<ancs::AncsConfig> {
  static constexpr std::string_view name = "AncsConfig";
  static constexpr FieldRule fields[] = {{.field = "bond_unauthenticated", .omit_when_none = true}};
};
}  // namespace hl
