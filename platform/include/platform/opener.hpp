#pragma once

// The shell's opener: showing a file in its folder (Explorer's "/select,"),
// and the shell verb "open" on a file, folder or address. Neither waits for
// what it starts.
//
// On this host every request is appended to the action journal
// (host-actions.log, platform/power.hpp) as
//   "show in folder <path>"      "shell open <target>"      "shell properties <path>"
// and only then, when $HL_OPENER is "xdg-open", handed to xdg-open (the
// folder of a file shown; a file, folder or http(s) address opened). Settings
// pages of the Windows shell ("ms-settings:...") have no counterpart here and
// are only journalled. Without HL_OPENER nothing is launched, so tests and
// headless runs never start a program.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hl::platform {

// Shows the file's folder with the file selected. The error is the system's
// text for why the file browser could not be started.
std::expected<void, std::string> show_in_folder(const std::filesystem::path& file);

// Runs the shell verb "open" on a target in a normally shown window.
std::expected<void, std::string> shell_open(std::string_view target);

// Runs the shell verb "properties" on a file (its properties sheet); what the
// shell does with it is not examined. With HL_OPENER=xdg-open the file
// manager is asked over the session bus (org.freedesktop.FileManager1).
std::expected<void, std::string> shell_properties(const std::filesystem::path& file);

}  // namespace hl::platform
