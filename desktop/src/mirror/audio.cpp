#include "mirror/audio.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "mirror/feature.hpp"

namespace hl {

namespace mirror {
namespace {

// The channel between the ingest and one playback thread.
struct AudioChannel {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::deque<MirrorAudioChunk> chunks;
  bool sender_open = true;
  bool receiver_open = true;

  // The next chunk; none once the sender is gone and nothing is left.
  std::optional<MirrorAudioChunk> recv() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !chunks.empty() || !sender_open; });
    if (chunks.empty()) return std::nullopt;
    MirrorAudioChunk c = std::move(chunks.front());
    chunks.pop_front();
    return c;
  }
};

void drain(AudioChannel& channel) {
  while (channel.recv()) {
  }
}

void mirror_audio_thread(MirrorFeature& mirror, std::shared_ptr<AudioChannel> channel) {
  struct Closed {
    AudioChannel& c;
    PlaybackThreads& threads;
    ~Closed() {
      {
        std::lock_guard lock(c.mutex);
        c.receiver_open = false;
        c.chunks.clear();
      }
      threads.ended();
    }
  } closed{*channel, mirror.playback_threads};

  const AudioOutputOpener& open = mirror.OPENER;
  auto output = open ? open() : std::unexpected(std::string("no audio output"));
  std::unique_ptr<platform::AudioQueue> queue;
  if (output) {
    auto created = (*output)->create_queue();
    if (created) queue = std::move(*created);
    else output = std::unexpected(created.error());
  }
  if (!queue) {
    err_line("📺 mirror audio: no output device (" + output.error() + ")");
    drain(*channel);
    return;
  }
  while (auto chunk = channel->recv()) {
    if (queue->queued() > kMaxQueuedBuffers) continue;
    queue->set_volume(mirror.MIRROR_VOLUME.get());
    // A format the device refuses loses this chunk only.
    (void)queue->append(std::move(chunk->samples), chunk->channels == 0 ? 2 : chunk->channels,
                        chunk->sample_rate == 0 ? 48'000 : chunk->sample_rate);
  }
  queue->stop();
}

}  // namespace

std::optional<MirrorAudioChunk> decode_mirror_audio(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  std::uint32_t rate = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                       (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  if (rate == 0) rate = 48'000;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return std::nullopt;
  const std::size_t channels = 2;
  const std::size_t frames = (payload.size() - 4) / 2 / channels;
  if (frames == 0) return std::nullopt;
  MirrorAudioChunk chunk{.samples = std::vector<float>(frames * channels), .channels = 2, .sample_rate = rate};
  const std::uint8_t* p = payload.data() + 4;
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    chunk.samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
  }
  return chunk;
}

AudioOutputOpener default_audio_output_opener() { return AudioOutputOpener(&platform::open_default_audio_output); }

void PlaybackThreads::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void PlaybackThreads::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  done_.notify_all();
}

void PlaybackThreads::wait_all() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace mirror

// The sending end of one playback thread's channel; dropping it closes the channel.
class MirrorAudioSink {
 public:
  explicit MirrorAudioSink(std::shared_ptr<mirror::AudioChannel> channel) : channel_(std::move(channel)) {}
  MirrorAudioSink(const MirrorAudioSink&) = delete;
  MirrorAudioSink& operator=(const MirrorAudioSink&) = delete;
  ~MirrorAudioSink() {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->sender_open = false;
    }
    channel_->ready.notify_all();
  }

  // False when the playback thread has already ended (the chunk is dropped).
  bool send(mirror::MirrorAudioChunk chunk) {
    {
      std::lock_guard lock(channel_->mutex);
      if (!channel_->receiver_open) return false;
      channel_->chunks.push_back(std::move(chunk));
    }
    channel_->ready.notify_one();
    return true;
  }

 private:
  std::shared_ptr<mirror::AudioChannel> channel_;
};

namespace mirror {

void push_mirror_audio(MirrorFeature& mirror, ByteView payload) {
  auto chunk = decode_mirror_audio(payload);
  if (!chunk) return;
  // The lock makes check, start and send one step, so one session starts
  // one playback thread however many connections send sound.
  mirror.MIRROR_AUDIO.update([&](std::shared_ptr<MirrorAudioSink>& sink) {
    if (!sink) {
      auto channel = std::make_shared<AudioChannel>();
      mirror.playback_threads.started();
      if (auto started =
              try_spawn_detached("mirror sound", [&mirror, channel] { mirror_audio_thread(mirror, channel); });
          !started) {
        mirror.playback_threads.ended();
        // No thread: the session goes on without sound; the dead channel stays
        // until the session ends, so this is said once.
        err_line("📺 mirror audio: could not start the playback thread (" + started.error() + ")");
        std::lock_guard lock(channel->mutex);
        channel->receiver_open = false;
      }
      sink = std::make_shared<MirrorAudioSink>(std::move(channel));
    }
    (void)sink->send(std::move(*chunk));
  });
}

}  // namespace mirror
}  // namespace hl
