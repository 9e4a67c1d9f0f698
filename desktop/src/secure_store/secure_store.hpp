#pragma once

// A key/value store of short texts for the page, sealed for the current user:
// one file per key in <data folder>/secure, named by the first 32 hexadecimal
// characters of the key's SHA-256 with the extension ".bin". Keys are 1 to 200
// bytes of UTF-8, values at most 262,144 bytes.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hl {

inline constexpr std::size_t SECURE_KEY_MAX_BYTES = 200;
inline constexpr std::size_t SECURE_VALUE_MAX_BYTES = 262'144;

// The value, or none (bad key, no entry, an entry that does not open or is not
// UTF-8). An entry that was read whole and does not open under the account's
// key (or opens to text that is not UTF-8) is moved aside
// ("<file>.unreadable-<time>") so that a later set never destroys it; when the
// entry or the key cannot be read, the entry is left as it is.
std::optional<std::string> secure_get(std::string_view key);

// Errors: "bad key or value", "encrypt failed", or the system's error text of
// the folder, write or rename step. Written through a fresh hidden file of the
// host layer's scheme and a rename, so a reader sees the old value or the new
// one, and two writers of one key never share a file.
std::expected<void, std::string> secure_set(std::string_view key, std::string_view value);

// Deletes the key's entry; every failure is ignored.
void secure_remove(std::string_view key);

// Deletes the entries of every key and answers only once none of them is
// left. A bad key deletes nothing ("bad key"); an entry that stays gives the
// system's error text in a whole sentence, after the other keys were tried.
std::expected<void, std::string> secure_forget(std::span<const std::string> keys);

std::filesystem::path secure_store_dir();
std::filesystem::path secure_store_path(std::string_view key);

}  // namespace hl
