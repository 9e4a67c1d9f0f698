#pragma once

// Known folders of the current account. Each answers none when the folder
// cannot be resolved (an unset or relative variable counts as unresolvable);
// none of them creates anything. Callers build every path on disk from these,
// never from environment strings of their own.

#include <filesystem>
#include <optional>

namespace hl::platform {

// Roaming application data: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local (machine-bound) application data: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// Temporary folder: $TMPDIR, else /tmp.
std::optional<std::filesystem::path> temp_dir();
// The account's own temporary folder (Windows keeps %TEMP% in the user's
// profile; /tmp is shared by every account): the cache folder,
// $XDG_CACHE_HOME, else $HOME/.cache. For what the program leaves for the
// user alone: downloaded installers, copies of its logs.
std::optional<std::filesystem::path> user_temp_dir();
// Downloads: $XDG_DOWNLOAD_DIR, else the entry of user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir();
// The account's profile folder: $HOME.
std::optional<std::filesystem::path> profile_dir();
// Machine-wide program data: $HL_PROGRAMDATA, else /var/lib.
std::optional<std::filesystem::path> program_data_dir();
// Where programs are installed for the whole machine: $HL_PROGRAMFILES, else /opt.
std::optional<std::filesystem::path> program_files_dir();

// The desktop program's data folder: "Harborlume" under roaming application
// data, or under the working folder (".") when that cannot be resolved.
std::filesystem::path harborlume_data_dir();

}  // namespace hl::platform
