#pragma once

// Sound of the mirrored phone: each audio frame becomes one chunk of float
// samples, handed over an unbounded channel to a playback thread that plays
// it on the default output device at MIRROR_VOLUME. The thread starts with
// the first audio frame of a session and ends when the session ends drops
// the sending end (MIRROR_AUDIO).
//
// Audio frame payload: u32 big-endian sample rate (0 means 48,000), then
// signed 16-bit little-endian samples, two channels interleaved.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/global.hpp"
#include "platform/audio.hpp"

namespace hl {

// The sending end towards the sound playback thread (audio.cpp), or null
// while none runs.
class MirrorAudioSink;
inline Global<std::shared_ptr<MirrorAudioSink>> MIRROR_AUDIO;
// Playback volume, 0.0 to 1.0.
inline Global<float> MIRROR_VOLUME{1.0f};

}  // namespace hl

namespace hl::mirror {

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
void push_mirror_audio(ByteView payload);

// Where the playback thread gets its output; the host layer's default
// device unless a test puts a stand-in here.
using AudioOutputOpener = std::function<std::expected<std::unique_ptr<platform::AudioOutput>, std::string>()>;
void set_audio_output_opener(AudioOutputOpener opener);

}  // namespace hl::mirror
