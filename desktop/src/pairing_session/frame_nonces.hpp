#pragma once

// The nonces of the phone's upload frames, kept with the session key they
// came under: a frame from the phone whose nonce was already seen under its
// key is a copy, and proves nothing. The memory lives with the session key
// (the key survives a restart, so the memory does too: nonce_file.hpp), the
// last 65,536 nonces of each of the last 8 keys, so that a phone paired again
// finds its key's memory. The data port asks here whether a frame's nonce is
// fresh.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace hl::pairing_session {

// What a frame's nonce was under its session key.
enum class FrameNonce {
  fresh,  // never seen: it is recorded now
  copy,   // seen before: the frame proves nothing
};

// Records the nonce of a frame that opened under `key`, in the key's memory
// and in the frame nonce file beside the saved pairing, before the frame's
// bytes count; so a frame captured before a restart is still a copy after
// it. A key new to the memory starts afresh; a key that comes back finds its
// own. The reason, when this frame must wait: the file could not be read or
// written this once, and the phone's next try tries it again (from the second
// failure in a row the memory this run holds takes frames, and says so; a
// damaged file is set aside and a new memory starts, and says so).
std::expected<FrameNonce, std::string> remember_frame_nonce(const Key32& key, const Nonce12& nonce);

// The frame nonce file in the program's data folder, where the program
// keeps the nonces.
std::filesystem::path default_frame_nonce_file();

// At start: the memory kept in `file` from now on (none keeps it in memory
// alone), read from it, with a line when it could not be read, or was
// damaged and set aside. What the memory held before is forgotten, as a
// new run of the program finds it; the file stays.
void read_frame_nonces_at_start(std::optional<std::filesystem::path> file = default_frame_nonce_file());

// At quit: the file's last records flushed to the device.
void keep_frame_nonces_at_quit();

// Where the nonces are kept: the file the start named (the program's data
// folder's until a start names another).
std::optional<std::filesystem::path> frame_nonce_file();

}  // namespace hl::pairing_session
