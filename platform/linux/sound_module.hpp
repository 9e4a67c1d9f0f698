#pragma once

// The sound module's one entry, hl_sound_open_default_output (sound_module.cpp,
// loaded from lib/harborlume/sound.so by open_default_audio_output): a stream
// on PortAudio's default output device, or no stream (null) when there is no
// device, and the format check both it and the null sink apply.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/audio.hpp"
#include "platform/modules.hpp"

namespace hl::platform {

using SoundOpened = std::expected<std::unique_ptr<AudioOutput>, std::string>;
using SoundModuleOpen = void(SoundOpened& out);

inline std::expected<void, std::string> check_format(std::uint16_t channels, std::uint32_t sample_rate) {
  if (channels != 1 && channels != 2)
    return std::unexpected("Sound with " + std::to_string(channels) + " channels cannot be played; 1 or 2 can.");
  if (sample_rate < 8'000 || sample_rate > 192'000)
    return std::unexpected("Sound at " + std::to_string(sample_rate) +
                           " Hz cannot be played; 8,000 to 192,000 Hz can.");
  return {};
}

}  // namespace hl::platform
