#pragma once

// Sound output: a stream on the system's default output device and a playback
// queue attached to it, which plays buffers of interleaved 32-bit float
// samples one after another, at a volume of its own.
//
// On this host the stream is PortAudio's default output device. When there is
// none (a machine without a sound card, CI), or HL_AUDIO_OUTPUT is "null", the
// stream is a null sink: it plays nothing and records what it would have
// played, for tests and for a person to check:
//   <local app data>/Harborlume/audio-out.log  one line per buffer,
//       "<UTC time> rate=<Hz> channels=<n> samples=<n> volume=<v>"
//   <local app data>/Harborlume/audio-out.f32  the samples of every buffer,
//       times the volume, as 32-bit float little-endian, in play order.
// The null sink plays each buffer at once, so its queue never holds one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hl::platform {

class AudioQueue {
 public:
  virtual ~AudioQueue() = default;
  // Buffers waiting to be played, the one playing included.
  virtual std::size_t queued() const = 0;
  // A linear factor, 0.0 to 1.0; applies to what is played from now on.
  virtual void set_volume(float volume) = 0;
  // Appends one buffer. channels is 1 or 2 and sample_rate 8,000 to 192,000 Hz;
  // any other format is refused with a sentence saying so.
  virtual std::expected<void, std::string> append(std::vector<float> samples, std::uint16_t channels,
                                                  std::uint32_t sample_rate) = 0;
  // Stops playing at once (what is queued is cut off) and releases the device.
  virtual void stop() = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // A playback queue on this stream, playing, at volume 1.0.
  virtual std::expected<std::unique_ptr<AudioQueue>, std::string> create_queue() = 0;
};

// Opens a stream on the default output device (or the null sink, see above).
std::expected<std::unique_ptr<AudioOutput>, std::string> open_default_audio_output();

// The null sink's two files.
std::filesystem::path null_audio_log_path();
std::filesystem::path null_audio_samples_path();

}  // namespace hl::platform
