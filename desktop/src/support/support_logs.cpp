#include "support/support_logs.hpp"

#include <optional>

#include "core/bytes.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "platform/ownership.hpp"

namespace hl::support {
namespace fs = std::filesystem;

fs::path support_logs_dir() {
  // The logs hold the pairing lines and the Bluetooth pairing code: their
  // copies go to the user's own temporary folder, never to the shared /tmp.
  return platform::user_temp_dir().value_or(platform::harborlume_data_dir()) / "Harborlume logs";
}

std::string_view log_tail(std::string_view log) {
  if (log.size() <= kLogTailBytes) return log;
  std::string_view tail = log.substr(log.size() - kLogTailBytes);
  if (auto nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return tail;
}

std::expected<void, std::string> open_logs_folder() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(std::string("No config folder"));
  const fs::path source = *roaming / "Harborlume";
  const fs::path target = support_logs_dir();
  if (auto made = platform::make_own_private_dir(target); !made) return std::unexpected(made.error());
  platform::AtomicWriteOptions private_file;
  private_file.mode = fs::perms::owner_read | fs::perms::owner_write;

  std::optional<fs::path> selected;
  for (const char* name : {"harborlume.log", "ancs.log"}) {
    // The log as it is at this moment; it may grow while it is read.
    auto bytes = platform::read_file(source / name);
    if (!bytes) continue;
    const std::string text = to_string(*bytes);
    const std::string_view kept = log_tail(text);
    if (!platform::write_file_atomic(target / name, kept, private_file)) continue;
    if (!selected) selected = target / name;
  }
  if (!selected) return std::unexpected(std::string("No log files yet"));
  return platform::show_in_folder(*selected);
}

bool has_support_logs_link(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg.size() < kSupportLogsLink.size()) continue;
    std::string head = arg.substr(0, kSupportLogsLink.size());
    for (char& c : head)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head == kSupportLogsLink) return true;
  }
  return false;
}

bool open_logs_if_linked(std::span<const std::string> args) {
  if (!has_support_logs_link(args)) return false;
  (void)open_logs_folder();
  return true;
}

void open_network_settings() { (void)platform::shell_open(kNetworkSettingsPage); }

}  // namespace hl::support
