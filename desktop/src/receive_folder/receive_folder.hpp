#pragma once

// The receive folder and the files received into it, for the window. A file
// is named by the window with the name its history row holds; every file
// command finds it again with resolve_received_file, which takes a plain
// name only (no separators, no "." or "..") and answers only a file whose
// real path lies inside a receive folder, so no command can reach outside
// it, through a link or otherwise.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "lib/app_state.hpp"
#include "lib/page_command.hpp"

namespace hl::receive_folder {

// {"custom", "default_path", "missing", "path"}.
nlohmann::json receive_dir_info();

// Sets (or clears) the custom folder in the settings and the process, and
// saves the settings.
void store_receive_dir(const AppState& state, const std::optional<std::filesystem::path>& folder);

// Whether a file can be made in `folder` now: nothing when it can, else the
// system's reason ("Operation not permitted (os error 1)"). Leaves nothing
// behind.
std::expected<void, std::string> probe_writable(const std::filesystem::path& folder);

// Whether the receive folder (made when missing, as a completed upload would
// make it) can take a received file now: nothing, or the sentence that names
// it, says why not and how to choose another.
std::expected<void, std::string> check_receive_folder();

// Checks a folder chosen in the picker: the error text, or the folder to
// store (none when it is the default folder).
std::expected<std::optional<std::filesystem::path>, std::string> check_chosen_folder(const std::filesystem::path& folder);

std::optional<std::filesystem::path> resolve_received_file(const std::string& filename);
std::optional<std::filesystem::path> find_received_file(const std::filesystem::path& folder, const std::string& name,
                                                        int depth);

// The cleaned new name as stored, or the error text.
std::expected<std::string, std::string> rename_received_file(const std::string& filename, const std::string& new_name);

inline constexpr const char* kNotFound = "File not found - it may have been moved, renamed, or deleted.";

PageCommands commands();

}  // namespace hl::receive_folder
