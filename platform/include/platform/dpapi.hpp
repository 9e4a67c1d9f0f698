#pragma once

// Secrets sealed for one account, as DPAPI seals them for a Windows user: only
// the same account (here: the holder of the account's key file) can open a
// blob. On this host a blob is AES-256-GCM under a 32-byte key kept in a file
// of mode 0600, created on first protect. A blob from another key, or a
// damaged blob, does not open. Failures give none, without a message.

#include <expected>
#include <filesystem>
#include <optional>

#include "core/bytes.hpp"

namespace hl::platform {

// The current user's key file: <local app data>/Harborlume/dpapi-user.key
// (none when the local application-data folder cannot be resolved).
std::optional<std::filesystem::path> dpapi_user_key_path();

// Current user.
std::optional<Bytes> dpapi_protect(ByteView data);
std::optional<Bytes> dpapi_unprotect(ByteView sealed);

// Another account's key file (the helper's service account keeps its own).
std::optional<Bytes> dpapi_protect(ByteView data, const std::filesystem::path& key_file);
std::optional<Bytes> dpapi_unprotect(ByteView sealed, const std::filesystem::path& key_file);

// Why a blob did not open. `no_key`: the account's key file is missing,
// unreadable or not a key, so nothing can be said about the blob (it may open
// fine once the key is reachable again). `refused`: a key was read and the
// blob does not open under it (another account's blob, or a damaged one).
enum class UnprotectFailure { no_key, refused };

std::expected<Bytes, UnprotectFailure> dpapi_unprotect_why(ByteView sealed);
std::expected<Bytes, UnprotectFailure> dpapi_unprotect_why(ByteView sealed,
                                                           const std::filesystem::path& key_file);

}  // namespace hl::platform
