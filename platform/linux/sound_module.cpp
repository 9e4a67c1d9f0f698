// The sound module (lib/harborlume/sound.so): PortAudio, ALSA and JACK are
// mapped only by a program that plays sound on a device.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "sound_module.hpp"

namespace hl::platform {
namespace {

// ALSA and JACK print their probing failures to standard error while PortAudio
// looks for devices; on a machine without sound that is a screen of noise for
// an outcome the caller already reports in one line.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

struct PortAudioLibrary {
  PaError init = paNoError;
  PortAudioLibrary() {
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
    init = Pa_Initialize();  // kept for the life of the process
  }
};

PortAudioLibrary& portaudio() {
  static PortAudioLibrary library;
  return library;
}

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

class PortAudioQueue final : public AudioQueue {
 public:
  explicit PortAudioQueue(PaDeviceIndex device) : device_(device) {}
  ~PortAudioQueue() override { stop(); }

  std::size_t queued() const override {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }

  void set_volume(float volume) override {
    std::lock_guard lock(mutex_);
    volume_ = volume;
  }

  std::expected<void, std::string> append(std::vector<float> samples, std::uint16_t channels,
                                          std::uint32_t sample_rate) override {
    if (auto ok = check_format(channels, sample_rate); !ok) return ok;
    if (stream_ == nullptr || channels != channels_ || sample_rate != rate_) {
      // A stream plays one format: a new one starts a new stream.
      close_stream();
      if (auto ok = open_stream(channels, sample_rate); !ok) return ok;
    }
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(samples));
    return {};
  }

  void stop() override { close_stream(); }

 private:
  std::expected<void, std::string> open_stream(std::uint16_t channels, std::uint32_t sample_rate) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
    if (info == nullptr) return std::unexpected(std::string("The sound device has gone away."));
    PaStreamParameters out{};
    out.device = device_;
    out.channelCount = channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    PaError e = Pa_OpenStream(&stream, nullptr, &out, sample_rate, paFramesPerBufferUnspecified, paClipOff,
                              &PortAudioQueue::callback, this);
    if (e != paNoError) return std::unexpected("The sound device could not be opened: " + pa_text(e) + ".");
    channels_ = channels;
    rate_ = sample_rate;
    stream_ = stream;
    e = Pa_StartStream(stream_);
    if (e != paNoError) {
      close_stream();
      return std::unexpected("The sound device could not be started: " + pa_text(e) + ".");
    }
    return {};
  }

  // Never called with mutex_ held: stopping waits for the callback, which takes it.
  void close_stream() {
    if (stream_ != nullptr) {
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    buffers_.clear();
    position_ = 0;
  }

  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioQueue*>(user);
    float* out = static_cast<float*>(output);
    std::size_t want = frames * self->channels_;
    std::lock_guard lock(self->mutex_);
    while (want > 0 && !self->buffers_.empty()) {
      const std::vector<float>& b = self->buffers_.front();
      const std::size_t n = std::min(want, b.size() - self->position_);
      for (std::size_t i = 0; i < n; ++i) out[i] = b[self->position_ + i] * self->volume_;
      out += n;
      want -= n;
      self->position_ += n;
      if (self->position_ >= b.size()) {
        self->buffers_.pop_front();
        self->position_ = 0;
      }
    }
    std::fill(out, out + want, 0.0f);
    return paContinue;
  }

  PaDeviceIndex device_;
  // The stream and its format belong to the caller's thread.
  PaStream* stream_ = nullptr;
  std::uint16_t channels_ = 0;
  std::uint32_t rate_ = 0;
  mutable std::mutex mutex_;  // guards buffers_, position_ and volume_ (shared with the callback)
  std::deque<std::vector<float>> buffers_;
  std::size_t position_ = 0;
  float volume_ = 1.0f;
};

class PortAudioOutput final : public AudioOutput {
 public:
  explicit PortAudioOutput(PaDeviceIndex device) : device_(device) {}
  std::expected<std::unique_ptr<AudioQueue>, std::string> create_queue() override {
    return std::make_unique<PortAudioQueue>(device_);
  }

 private:
  PaDeviceIndex device_;
};

}  // namespace
}  // namespace hl::platform

HL_MODULE_ENTRY void hl_sound_open_default_output(hl::platform::SoundOpened& out) {
  using namespace hl::platform;
  PortAudioLibrary& library = portaudio();
  if (library.init != paNoError) {
    out = std::unexpected("The sound system could not start: " + pa_text(library.init) + ".");
    return;
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice)
    out = nullptr;
  else
    out = std::make_unique<PortAudioOutput>(device);
}
