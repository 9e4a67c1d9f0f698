#pragma once

// The native file and folder pickers. On this host: the XDG desktop portal's
// file chooser over the session bus when a portal is there, else zenity in
// a desktop session (DISPLAY or WAYLAND_DISPLAY); with neither, a clear error.
// The call waits until the picker closes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hl::platform {

struct PickerRequest {
  std::string title;
  bool folders = false;   // folders instead of files
  bool multiple = false;  // several at once
  std::optional<std::filesystem::path> start_folder;
};

// The chosen paths in the picker's order; none when the picker was cancelled
// (or closed without a choice); the error text when no picker can be shown.
std::expected<std::optional<std::vector<std::filesystem::path>>, std::string> pick_paths(const PickerRequest& request);

// "No file picker is available on this desktop: ..." with the reason.
inline constexpr const char* kNoPickerPrefix = "No file picker is available on this desktop";

}  // namespace hl::platform
