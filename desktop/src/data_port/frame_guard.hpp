#pragma once

// What a data-port frame proves beyond opening. A frame is bound by its
// associated data to its offset alone, and one session key seals both
// directions, so the program binds the rest itself:
// - the frames it sends carry nonces it can recognise (a mark derived from
//   the session key, then a counter), and a frame with such a nonce is never
//   taken as upload data, however it came back;
// - a frame from the phone whose nonce was already seen under its session
//   key is a copy, and proves nothing; the nonces seen are kept with the key
//   across restarts (nonce_file.hpp), the last 65,536 of each of the last
//   8 keys, so that a phone paired again finds its key's memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "data_port/nonce_file.hpp"

namespace hl::transfer {

// The nonces of one range the PC serves: the session key's mark, then a
// counter that starts at a random value for the range and counts up.
class DownloadNonces {
 public:
  // `start` comes from the system random generator.
  static std::expected<DownloadNonces, std::string> for_key(const Key32& key, std::uint64_t start);
  Nonce12 next();

 private:
  std::array<std::uint8_t, 4> mark_{};
  std::uint64_t counter_ = 0;
};

// True when the nonce carries the mark of frames this PC seals under `key`.
// A phone's random nonce carries it by chance once in 2^32 frames; that range
// is then refused and sent again.
class OwnFrames {
 public:
  static std::expected<OwnFrames, std::string> for_key(const Key32& key);
  bool sealed_here(const Nonce12& nonce) const;

 private:
  std::array<std::uint8_t, 4> mark_{};
};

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

}  // namespace hl::transfer
