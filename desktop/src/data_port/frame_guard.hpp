#pragma once

// What a data-port frame proves beyond opening. A frame is bound by its
// associated data to its offset alone, and one session key seals both
// directions, so the program binds the rest itself:
// - the frames it sends carry nonces it can recognise (a mark derived from
//   the session key, then a counter), and a frame with such a nonce is never
//   taken as upload data, however it came back;
// - a frame from the phone whose nonce was already seen under the current
//   session key is a copy, and proves nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/bytes.hpp"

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

// How many nonces of the phone's frames are remembered under one session
// key; the oldest is forgotten first. At the 2 MiB frames the phone sends,
// 128 GiB of uploads.
inline constexpr std::size_t kRememberedFrameNonces = std::size_t{1} << 16;

// Records the nonce of a frame that opened under `key`; false when it was
// already recorded (the frame is a copy). A different key than the last one
// forgets every nonce recorded under the old key.
bool remember_frame_nonce(const Key32& key, const Nonce12& nonce);

void forget_frame_nonces_for_testing();

}  // namespace hl::transfer
