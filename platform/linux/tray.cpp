#include "platform/tray.hpp"

#include <mutex>
#include <span>
#include <system_error>

#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "gtk_thread.hpp"
#include "tray_module.hpp"

namespace hl::platform {
namespace {

bool valid_id(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The icon goes in place through the scheme's temporary files; what a crash
// left in its folder (those, or the ".png.part" versions before wrote through)
// goes first.
std::expected<void, std::string> write_icon_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  (void)remove_temp_leftovers(path.parent_path());
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(path.native() + ".part"), ec);
  return write_file_atomic(path, ByteView(bytes.data(), bytes.size()));
}

// Without its display the program ends as at a logout, in order, with the
// line that says why.
void on_display_lost() { request_termination("The display went away"); }

}  // namespace

std::expected<std::shared_ptr<TrayIcon>, TrayError> create_tray_icon(TrayOptions options) {
  if (!valid_id(options.id))
    return std::unexpected(TrayError{false, "The tray icon's id \"" + options.id + "\" is not a bus name part."});
  auto create = module_function<TrayModuleCreate>("tray", "hl_tray_create");
  if (!create) return std::unexpected(TrayError{false, create.error()});
  static std::mutex one_at_a_time;  // GTK starts once per process; one tray at a time
  std::lock_guard lock(one_at_a_time);
  start_gtk_thread();
  TrayCreated made = std::unexpected(TrayError{});
  static const TrayModuleHost host{&make_private_dirs, &write_icon_file, &on_display_lost};
  (*create)(options, host, made);
  return made;
}

}  // namespace hl::platform
