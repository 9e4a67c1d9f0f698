/*
 * Keeps the mirroring settings as JSON and a log of limited size in the data folder. Loading reads
 * the file and parses its text, and a failure of either step gives the defaults. Saving formats
 * the settings and replaces the file in one step. Each log line goes to the console first, then to
 * the file.
 */
#include "ancs/config.hpp"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/json.hpp"
#include "logging/console.hpp"
#include "logging/log.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::ancs {
namespace fs = std::filesystem;

fs::path ancs_config_path() { return platform::harborlume_data_dir() / "ancs.json"; }
fs::path ancs_log_path() { return platform::harborlume_data_dir() / "ancs.log"; }

std::optional<AncsConfig> parse_ancs_config(std::string_view text) {
  auto r = read_record<AncsConfig>(text);
  if (!r) return std::nullopt;
  return *r;
}

AncsConfig load_ancs_config() {
  auto bytes = platform::read_file(ancs_config_path());
  if (!bytes) return {};
  return parse_ancs_config(to_string(*bytes)).value_or(AncsConfig{});
}

std::string ancs_config_text(const AncsConfig& config) { return write_pretty(config); }

void save_ancs_config(const AncsConfig& config) {
  if (auto r = platform::write_file_atomic(ancs_config_path(), ancs_config_text(config)); !r)
    err_line("⚠️ ANCS: failed to persist config: " + r.error());
}

std::string ancs_log_line(std::string_view text, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &tm);
  return "[" + std::string(stamp) + "] " + std::string(text);
}

void ancs_log(std::string_view text) {
  std::string line = ancs_log_line(text, std::time(nullptr));
  out_line("🔔 ANCS " + line);
  fs::path path = ancs_log_path();
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is tested before appending: a file of 512,000 bytes still grows, one of 512,001 is
  // removed first. A missing file sets ec and skips this.
  if (!ec && size > kAncsLogLimit) fs::remove(path, ec);
  // Like harborlume.log: the user's only, never through a link another
  // account planted.
  line.push_back('\n');
  // When the file cannot be opened, the line has still reached the console.
  if (LogFile out = open_log_file(path)) std::fwrite(line.data(), 1, line.size(), out.get());
}

std::string address_text(std::uint64_t address) {
  char buf[24];
  // Pads with zeros to 12 digits, so address 1 gives 000000000001.
  std::snprintf(buf, sizeof buf, "%012llX", static_cast<unsigned long long>(address));
  return buf;
}

}  // namespace hl::ancs
