#include "support/support_logs.hpp"

#include <algorithm>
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

bool is_support_logs_link(std::string_view arg) {
  // Exactly the link: any web page can hand the program a link of its
  // scheme, so "harborlume://support-logsXYZ/../.." is not this one, and
  // neither is another spelling of it.
  if (!arg.starts_with(kSupportLogsLink)) return false;
  std::string_view rest = arg.substr(kSupportLogsLink.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() || rest.starts_with('?');
}

bool has_support_logs_link(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return is_support_logs_link(arg); });
}

bool open_logs_if_linked(std::span<const std::string> args) {
  if (!has_support_logs_link(args)) return false;
  (void)open_logs_folder();
  return true;
}

void open_network_settings() { (void)platform::shell_open(kNetworkSettingsPage); }

}  // namespace hl::support
