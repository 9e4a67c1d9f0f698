#pragma once

// What a data-port frame proves beyond opening. A frame is bound by its
// associated data to its offset alone, and one session key seals both
// directions, so the program binds the rest itself:
// - the frames it sends carry nonces it can recognise (a mark derived from
//   the session key, then a counter), and a frame with such a nonce is never
//   taken as upload data, however it came back;
// - a frame from the phone whose nonce was already seen under its session
//   key is a copy, and proves nothing; the pairing's owner keeps the nonces
//   seen with the key (pairing_session/frame_nonces.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/bytes.hpp"

namespace hl::data_port {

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

}  // namespace hl::data_port
