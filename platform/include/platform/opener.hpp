#pragma once

// The shell's opener: showing a file in its folder (Explorer's "/select,"),
// and the shell verb "open" on a file, folder or address. Neither waits for
// what it starts.
//
// On this host, in a desktop session (DISPLAY or WAYLAND_DISPLAY names a
// display) every request is handed to xdg-open, which opens it with the
// desktop's own choice (the folder of a file shown; a file, folder or http(s)
// address opened; a properties sheet asked of the file manager over the
// session bus, org.freedesktop.FileManager1). xdg-open is started without a
// shell, the target one argument of its own, in a session of its own, with
// the standard streams alone. Without a desktop session, or with
// HL_OPENER=journal, nothing is launched and every request is appended to the
// action journal (host-actions.log, platform/power.hpp) instead, as
//   "show in folder <path>"      "shell open <target>"      "shell properties <path>"
// HL_OPENER=xdg-open uses xdg-open without a desktop session too. Settings
// pages of the Windows shell ("ms-settings:...") have no counterpart here and
// are only journalled.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hl::platform {

// What the opener uses, looked at per request (HL_OPENER, the session).
struct OpenerChoice {
  bool xdg_open = false;
  std::string why;  // for the journal: why not xdg-open
};
OpenerChoice choose_opener();
// For the start line: "xdg-open" or "journal (no desktop session)" and the like.
std::string opener_description(const OpenerChoice& choice);

// Shows the file's folder with the file selected. The error is the system's
// text for why the file browser could not be started.
std::expected<void, std::string> show_in_folder(const std::filesystem::path& file);

// Runs the shell verb "open" on a target in a normally shown window.
std::expected<void, std::string> shell_open(std::string_view target);

// Runs the shell verb "properties" on a file (its properties sheet); what the
// shell does with it is not examined. With xdg-open chosen the file manager is
// asked over the session bus (org.freedesktop.FileManager1).
std::expected<void, std::string> shell_properties(const std::filesystem::path& file);

}  // namespace hl::platform
