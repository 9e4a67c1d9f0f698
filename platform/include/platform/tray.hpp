#pragma once

// The tray icon with its menu. On this host a StatusNotifierItem through
// libayatana-appindicator, whose menu travels over D-Bus (com.canonical.dbusmenu)
// to the desktop's tray; without a tray host on the bus the library falls back
// to an XEmbed status icon. GTK runs on a thread of the tray's own.
//
// The indicator's object is /org/ayatana/NotificationItem/<id> on the session
// bus and its menu /org/ayatana/NotificationItem/<id>/Menu.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hl::platform {

struct TrayMenuItem {
  std::string id;    // what the menu handler is told
  std::string text;  // the item's label, shown as it is (no mnemonics)
  bool enabled = true;
};

struct TrayIconImage {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top down
};

struct TrayOptions {
  std::string id = "harborlume";          // the indicator's name on the bus: letters, digits, _ and -
  std::string tooltip;                    // the indicator's title, which tray hosts show on hover
  TrayIconImage icon;
  std::filesystem::path icon_dir;         // where the icon is written as a PNG for the tray host
  std::vector<TrayMenuItem> menu;
  // Called on the tray's thread with the chosen item's id. The indicator
  // reports no clicks on the icon itself: the tray host opens the menu.
  std::function<void(const std::string& item_id)> on_menu;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Takes the icon off the tray; the tray's thread ends.
  virtual void remove() = 0;
};

struct TrayError {
  bool no_display = false;  // GTK could not open the session's display
  std::string text;
};

// Builds the icon and its menu and waits until they exist. An error when GTK
// cannot open the display, the icon is empty or cannot be written, or a menu
// item has no id.
std::expected<std::shared_ptr<TrayIcon>, TrayError> create_tray_icon(TrayOptions options);

}  // namespace hl::platform
