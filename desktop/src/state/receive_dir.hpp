#pragma once

// The receive folder: where received files go. The settings' choice while
// that folder exists, else the system's Downloads folder. The choice is set
// when the configuration is read and when the window picks another folder.

#include <filesystem>
#include <optional>
#include <vector>

namespace hl {

// The system's Downloads folder (else ~/Downloads, else ./Downloads).
std::filesystem::path default_receive_dir();
// The chosen folder as set, whether or not it exists now.
std::optional<std::filesystem::path> custom_receive_dir();
void set_custom_receive_dir(std::optional<std::filesystem::path> dir);
// The chosen folder while it is a directory, else the default.
std::filesystem::path effective_receive_dir();
// The folders a received file may be in: the effective one, then the default
// when it differs.
std::vector<std::filesystem::path> receive_roots();

}  // namespace hl
