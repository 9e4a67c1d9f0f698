#pragma once

// The tray module's one entry, hl_tray_create (tray_module.cpp, loaded from
// lib/harborlume/tray.so by create_tray_icon): builds the icon and its menu on
// a GTK thread of its own. The icon's folder is made by the program's own
// make_private_dirs, handed in, once GTK has opened the display.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/modules.hpp"
#include "platform/tray.hpp"

namespace hl::platform {

using TrayModuleMakeDirs = std::expected<void, std::string>(const std::filesystem::path& dir);
using TrayCreated = std::expected<std::shared_ptr<TrayIcon>, TrayError>;
using TrayModuleCreate = void(TrayOptions& options, TrayModuleMakeDirs* make_dirs, TrayCreated& out);

}  // namespace hl::platform
