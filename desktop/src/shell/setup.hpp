#pragma once

// The shell's contact with the desktop outside the window: the links of the
// program's scheme and the "Send with" entries registered with the desktop,
// the tray icon with its menu, and launch at login kept in step with the
// setting.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embedded_ui/context.hpp"
#include "lib/app_state.hpp"
#include "platform/tray.hpp"

namespace hl::shell {

// One value of a "Send with" registry key.
struct RegistryValue {
  std::string key;
  std::string name;  // "" is the key's default value
  std::string data;
};

// The values the "Send with" entries hold for `program` (files, then folders).
std::vector<RegistryValue> send_with_values(const std::string& program);

// Registers the program's URL scheme and its "Send with" entries (the
// registry's and the desktop's) for the running program. Every failure is
// passed over; the line saying the entries are registered is printed all the
// same (nothing at all when the program's own path is unknown).
void register_with_desktop();

// The tray's menu, in order: "show_hide", then "quit".
std::vector<platform::TrayMenuItem> tray_menu();

// What a tray menu item does: "quit" takes the shutdown steps and ends the
// program, "show_hide" hides a visible window and restores a hidden one.
void on_tray_menu_event(const std::string& item_id);

// Builds the tray icon from the application's default window icon. An error
// when it could not be made (no_display: the display named in the session
// cannot be opened, so the program is in truth headless).
std::expected<std::shared_ptr<platform::TrayIcon>, platform::TrayError> start_tray(
    const std::optional<embedded_ui::RgbaIcon>& icon);

// Registers or unregisters launch at login so that it matches auto_start.
void reconcile_autostart(const AppState& state);

}  // namespace hl::shell
