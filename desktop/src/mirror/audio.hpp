#pragma once

// Sound of the mirrored phone: each audio frame becomes one chunk of float
// samples, handed over an unbounded channel to a playback thread that plays
// it on the default output device at the feature's MIRROR_VOLUME. The thread
// starts with the first audio frame of a session and ends when the session
// ends drops the sending end (MIRROR_AUDIO; both in mirror/feature.hpp).
//
// Audio frame payload: u32 big-endian sample rate (0 means 48,000), then
// signed 16-bit little-endian samples, two channels interleaved.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "platform/audio.hpp"

namespace hl {

// The sending end towards the sound playback thread (audio.cpp).
class MirrorAudioSink;

}  // namespace hl

namespace hl::mirror {

class MirrorFeature;

struct MirrorAudioChunk {
  std::vector<float> samples;  // each 16-bit value / 32,768
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48'000;
};

inline constexpr std::uint32_t kMinSampleRate = 8'000;
inline constexpr std::uint32_t kMaxSampleRate = 192'000;
// The playback thread drops a chunk while more than this many buffers wait.
inline constexpr std::size_t kMaxQueuedBuffers = 4;

// The chunk of one payload; none for a payload shorter than 4 bytes, a rate
// outside 8,000 to 192,000 Hz, or no whole stereo frame. A trailing half
// frame (one lone sample) and a final odd byte are dropped.
std::optional<MirrorAudioChunk> decode_mirror_audio(ByteView payload);

// For every audio frame, on the ingest's thread: converts it, starts the
// playback thread when none is expected to run, and hands the chunk over.
// Never waits for the sound device.
void push_mirror_audio(MirrorFeature& mirror, ByteView payload);

// Where the playback thread gets its output: the host layer's default
// device, or a stand-in a test builds its feature with.
using AudioOutputOpener = std::function<std::expected<std::unique_ptr<platform::AudioOutput>, std::string>()>;
AudioOutputOpener default_audio_output_opener();

// The playback threads a feature started that have not ended yet: the
// feature waits for them before it goes away, since they read its volume.
class PlaybackThreads {
 public:
  void started();
  void ended();
  void wait_all();

 private:
  std::mutex mutex_;  // guards running_
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace hl::mirror
