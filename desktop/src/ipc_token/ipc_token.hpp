#pragma once

// The helper IPC token: 32 random bytes as URL-safe base64 without padding
// (43 characters), kept sealed for the current user in
// <data folder>/helper-ipc.bin. It is the first word of every request line to
// the helper, which was given the same token at setup.

#include <filesystem>
#include <optional>
#include <string>

namespace hl {

std::filesystem::path helper_ipc_token_path();

// The saved token, or none: no file, a file that does not open, or a text
// that is not 32 to 128 characters of A-Z, a-z, 0-9, "-" and "_". A file that
// exists but yields no token is moved aside ("helper-ipc.bin.unreadable-<time>")
// rather than overwritten by the next token.
std::optional<std::string> load_helper_ipc_token();

// A new token, saved when possible (a warning line otherwise); the token is
// returned in every case. A dead random generator ends the process ("rng dead").
std::string create_helper_ipc_token();

// The token of this process (HELPER_IPC_TOKEN): loaded, else created, by the
// first caller; concurrent first callers wait for that one initialisation.
std::string helper_ipc_token();

}  // namespace hl
