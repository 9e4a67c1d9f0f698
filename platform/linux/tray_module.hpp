#pragma once

// The tray module's one entry, hl_tray_create (tray_module.cpp, loaded from
// lib/harborlume/tray.so by create_tray_icon): builds the icon and its menu on
// the process's GTK thread (gtk_thread.hpp), which create_tray_icon starts.
// The icon's folder is made by the program's own make_private_dirs and the
// icon written by its write_file_atomic (the one scheme of temporary files,
// which the sweep knows), both handed in, once GTK has opened the display.
// The program is told when the display goes away (display_loss.hpp); the
// session bus going away costs the tray's menu on it, never the process.

#include <expected>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/modules.hpp"
#include "platform/tray.hpp"

namespace hl::platform {

using TrayModuleMakeDirs = std::expected<void, std::string>(const std::filesystem::path& dir);
using TrayModuleWriteFile = std::expected<void, std::string>(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);
using TrayModuleNotice = void();
struct TrayModuleHost {
  TrayModuleMakeDirs* make_private_dirs = nullptr;
  TrayModuleWriteFile* write_file = nullptr;
  // On the GTK thread; it may not wait for that thread.
  TrayModuleNotice* display_lost = nullptr;
};
using TrayCreated = std::expected<std::shared_ptr<TrayIcon>, TrayError>;
using TrayModuleCreate = void(TrayOptions& options, const TrayModuleHost& host, TrayCreated& out);

}  // namespace hl::platform
