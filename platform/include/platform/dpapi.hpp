#pragma once

// Secrets sealed for one account, as DPAPI seals them for a Windows user: only
// the same account (here: the holder of the account's key file) can open a
// blob. On this host a blob is AES-256-GCM under a 32-byte key kept in a file
// of mode 0600, created on first protect. A blob from another key, or a
// damaged blob, does not open. Failures give none, without a message.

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

}  // namespace hl::platform
