/*
 * Plays queued float samples through PortAudio, or records them in files when HL_AUDIO_OUTPUT is
 * "null" or there is no output device. An append passes a buffer from the caller's thread to a
 * callback on PortAudio's side, which copies it out, scales it and fills gaps with silence. The
 * buffers, the play position and the volume are shared by both sides under one mutex. The stream
 * itself is opened by the first append, replaced when the format changes and closed by stop or the
 * destructor, so append and stop belong on one thread.
 */
#include "platform/audio.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/folders.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// Both queue kinds call this before anything else, so a refused format leaves files, stream and
// queued sound untouched. The limits themselves are accepted.
std::expected<void, std::string> check_format(std::uint16_t channels, std::uint32_t sample_rate) {
  if (channels != 1 && channels != 2)
    return std::unexpected("Sound with " + std::to_string(channels) + " channels cannot be played; 1 or 2 can.");
  if (sample_rate < 8'000 || sample_rate > 192'000)
    return std::unexpected("Sound at " + std::to_string(sample_rate) +
                           " Hz cannot be played; 8,000 to 192,000 Hz can.");
  return {};
}

fs::path audio_folder() {
  // Falls back from local app data to the temporary folder, and to /tmp when neither can be
  // resolved.
  auto base = local_app_data_dir();
  if (!base) base = temp_dir();
  return base.value_or(fs::path("/tmp")) / "Harborlume";
}

std::string utc_now_text() {
  using namespace std::chrono;
  // Seconds and milliseconds come from one clock reading, so they cannot disagree: 1,500 ms gives
  // second 1 and the ending "01.500Z".
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::expected<void, std::string> append_to(const fs::path& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("Could not open " + path.string() + ": " + std::strerror(errno) + ".");
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A signal that interrupts the write before any byte is taken is no failure; the same bytes
    // are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected("Could not write " + path.string() + ": " + std::strerror(e) + ".");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// ---- the null sink ----------------------------------------------------------

class NullQueue final : public AudioQueue {
 public:
  // An append has finished writing when it returns, so nothing is ever waiting.
  std::size_t queued() const override { return 0; }

  void set_volume(float volume) override {
    std::lock_guard lock(mutex_);
    volume_ = volume;
  }

  std::expected<void, std::string> append(std::vector<float> samples, std::uint16_t channels,
                                          std::uint32_t sample_rate) override {
    if (auto ok = check_format(channels, sample_rate); !ok) return ok;
    // Both files are appended under one process-wide lock, so that two queues
    // never interleave their lines and samples differently.
    static std::mutex files;
    float volume = 0;
    {
      std::lock_guard lock(mutex_);
      volume = volume_;
    }
    // The volume is applied before writing, so the file holds what would have been heard and later
    // volume changes leave it alone.
    for (float& s : samples) s *= volume;
    char line[160];
    std::snprintf(line, sizeof line, " rate=%u channels=%u samples=%zu volume=%g\n", sample_rate,
                  static_cast<unsigned>(channels), samples.size(), static_cast<double>(volume));
    const std::string text = utc_now_text() + line;
    std::lock_guard lock(files);
    if (auto ok = append_to(null_audio_samples_path(), samples.data(), samples.size() * sizeof(float)); !ok)
      return ok;
    return append_to(null_audio_log_path(), text.data(), text.size());
  }

  void stop() override {}

 private:
  mutable std::mutex mutex_;  // guards volume_
  float volume_ = 1.0f;
};

class NullOutput final : public AudioOutput {
 public:
  std::expected<std::unique_ptr<AudioQueue>, std::string> create_queue() override {
    return std::make_unique<NullQueue>();
  }
};

std::expected<std::unique_ptr<AudioOutput>, std::string> open_null_output() {
  std::error_code ec;
  fs::create_directories(audio_folder(), ec);
  if (ec) return std::unexpected("Could not create " + audio_folder().string() + ": " + ec.message() + ".");
  return std::make_unique<NullOutput>();
}

// ---- PortAudio ----------------------------------------------------------------

// ALSA and JACK print their probing failures to standard error while PortAudio
// looks for devices; on a machine without sound that is a screen of noise for
// an outcome the caller already reports in one line.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// Starts PortAudio once and keeps the result in init, which has to be checked before other
// PortAudio calls are made.
struct PortAudioLibrary {
  PaError init = paNoError;
  PortAudioLibrary() {
    // The handlers must be in place before Pa_Initialize, since the probing that prints happens
    // inside it.
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
    init = Pa_Initialize();  // kept for the life of the process
  }
};

PortAudioLibrary& portaudio() {
  // Built on first use, even with several threads arriving at once. A failed start is remembered
  // and not tried again.
  static PortAudioLibrary library;
  return library;
}

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

class PortAudioQueue final : public AudioQueue {
 public:
  explicit PortAudioQueue(PaDeviceIndex device) : device_(device) {}
  // The callback holds a raw pointer to this object, so the stream has to be closed before the
  // members go away.
  ~PortAudioQueue() override { stop(); }

  std::size_t queued() const override {
    std::lock_guard lock(mutex_);
    // Counts buffers, not samples, and includes the one being played until its last sample has
    // been copied out.
    return buffers_.size();
  }

  // Takes effect from the next callback, also for sound that is already queued, because scaling
  // happens during playback.
  void set_volume(float volume) override {
    std::lock_guard lock(mutex_);
    volume_ = volume;
  }

  std::expected<void, std::string> append(std::vector<float> samples, std::uint16_t channels,
                                          std::uint32_t sample_rate) override {
    if (auto ok = check_format(channels, sample_rate); !ok) return ok;
    // With no stream yet, after stop() or after a failed open, stream_ is null and this append
    // opens one. On a format change, closing also drops whatever was still queued in the old
    // format.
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
    // The high latency setting gives the callback more slack against dropouts, at the price of a
    // longer delay.
    out.suggestedLatency = info->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    // The null parameter makes the stream playback only. The frame count is left to PortAudio, so
    // the callback must cope with any size, and paClipOff means PortAudio does not clip samples
    // beyond -1 to 1.
    PaError e = Pa_OpenStream(&stream, nullptr, &out, sample_rate, paFramesPerBufferUnspecified, paClipOff,
                              &PortAudioQueue::callback, this);
    if (e != paNoError) return std::unexpected("The sound device could not be opened: " + pa_text(e) + ".");
    // Set before the stream starts, because the callback reads channels_ without taking the mutex.
    channels_ = channels;
    rate_ = sample_rate;
    stream_ = stream;
    e = Pa_StartStream(stream_);
    if (e != paNoError) {
      // Leaves stream_ null again, so the next append makes a fresh attempt.
      close_stream();
      return std::unexpected("The sound device could not be started: " + pa_text(e) + ".");
    }
    return {};
  }

  // Never called with mutex_ held: stopping waits for the callback, which takes it.
  void close_stream() {
    if (stream_ != nullptr) {
      // Abort discards sound PortAudio has already taken, where a normal stop would play it out
      // first.
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    // The callback can no longer run here, but queued() and set_volume() take the same lock from
    // other threads.
    std::lock_guard lock(mutex_);
    buffers_.clear();
    position_ = 0;
  }

  // Fills one output block from the front of the queue, moving across buffer borders within the
  // block. Holding the mutex throughout gives the whole block one volume.
  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioQueue*>(user);
    float* out = static_cast<float*>(output);
    // Counted in interleaved floats: 256 stereo frames are 512. A first buffer of 300 supplies 300
    // and is dropped, and the next supplies up to 212.
    std::size_t want = frames * self->channels_;
    std::lock_guard lock(self->mutex_);
    while (want > 0 && !self->buffers_.empty()) {
      const std::vector<float>& b = self->buffers_.front();
      const std::size_t n = std::min(want, b.size() - self->position_);
      for (std::size_t i = 0; i < n; ++i) out[i] = b[self->position_ + i] * self->volume_;
      out += n;
      want -= n;
      self->position_ += n;
      // An empty buffer gives n = 0 and is removed here at once, so it cannot stall the loop.
      if (self->position_ >= b.size()) {
        self->buffers_.pop_front();
        self->position_ = 0;
      }
    }
    // The out pointer has moved past the copied samples, so only the unfilled rest becomes
    // silence. The stream keeps running on an empty queue, and a later append is heard without a
    // restart.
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
  // Samples already played from the front buffer; it returns to 0 whenever that buffer is removed
  // or the queue is cleared.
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

fs::path null_audio_log_path() { return audio_folder() / "audio-out.log"; }
fs::path null_audio_samples_path() { return audio_folder() / "audio-out.f32"; }

std::expected<std::unique_ptr<AudioOutput>, std::string> open_default_audio_output() {
  const char* choice = std::getenv("HL_AUDIO_OUTPUT");
  // Checked before portaudio() is called, so choosing the null sink never starts PortAudio.
  if (choice != nullptr && std::string_view(choice) == "null") return open_null_output();
  PortAudioLibrary& library = portaudio();
  if (library.init != paNoError) return std::unexpected("The sound system could not start: " + pa_text(library.init) + ".");
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  // A machine without an output device still gets a working output; only a failed PortAudio start
  // is reported as an error at this point.
  if (device == paNoDevice) return open_null_output();
  return std::make_unique<PortAudioOutput>(device);
}

}  // namespace hl::platform
