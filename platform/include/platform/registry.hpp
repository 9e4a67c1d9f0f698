#pragma once

// The current user's registry (HKEY_CURRENT_USER), as far as the program
// writes it. On this host a JSON file stands for it,
// <local app data>/hl-registry/HKEY_CURRENT_USER.json:
//   {"keys": {"<key path>": {"<value name>": {"type": "REG_SZ", "data": "<text>"}}}}
// A key path is written with backslashes as in the registry; the empty value
// name is the key's default value. Key and value names compare without regard
// to ASCII case, as the registry does, and keep the spelling they were made
// with. Only the keys that were created are listed (a key's parents exist
// implicitly). Each change is one read, change and atomic rewrite of the file
// under a lock, so two processes never lose each other's writes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hl::platform {

// Creates the key when it is missing (RegCreateKeyEx with full access); an
// existing key is opened as it is.
std::expected<void, std::string> registry_create_key(std::string_view key);

// Sets a string value (REG_SZ) of an existing key; "" names the default value.
std::expected<void, std::string> registry_set_string(std::string_view key, std::string_view value_name,
                                                     std::string_view data);

// A string value; none when the key or the value is missing.
std::expected<std::optional<std::string>, std::string> registry_get_string(std::string_view key,
                                                                           std::string_view value_name);

// The file that stands for the registry; none when the local data folder
// cannot be resolved.
std::optional<std::filesystem::path> registry_file();

}  // namespace hl::platform
