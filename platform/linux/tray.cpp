#include "platform/tray.hpp"

#include <mutex>

#include "platform/files.hpp"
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

}  // namespace

std::expected<std::shared_ptr<TrayIcon>, TrayError> create_tray_icon(TrayOptions options) {
  if (!valid_id(options.id))
    return std::unexpected(TrayError{false, "The tray icon's id \"" + options.id + "\" is not a bus name part."});
  auto create = module_function<TrayModuleCreate>("tray", "hl_tray_create");
  if (!create) return std::unexpected(TrayError{false, create.error()});
  static std::mutex one_at_a_time;  // GTK starts once per process; one tray at a time
  std::lock_guard lock(one_at_a_time);
  TrayCreated made = std::unexpected(TrayError{});
  (*create)(options, &make_private_dirs, made);
  return made;
}

}  // namespace hl::platform
