/*
 * Opens the default sound output, which is either a device or a null sink that writes to files.
 * HL_AUDIO_OUTPUT set to "null" picks the sink outright; otherwise a function looked up in the
 * sound module opens the device, and the sink steps in when that finds none. An append to a null
 * queue scales the samples by the queue's volume, adds them as raw floats to one file, then adds a
 * line describing them to another. Queues share the two files, but each has its own volume.
 */
#include "platform/audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "utc_text.hpp"
#include "sound_module.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

fs::path audio_folder() {
  auto base = local_app_data_dir();
  if (!base) base = temp_dir();
  return base.value_or(fs::path("/tmp")) / "Harborlume";
}

std::expected<void, std::string> append_to(const fs::path& path, const void* data, std::size_t size) {
  // The 0600 mode takes effect only when this call creates the file; an existing one keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Could not open " + path.string() + ": " + std::strerror(errno) + ".");
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  // One write may take only part of the data, so the loop goes on from where the last one stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in; the code is saved before close can
      // overwrite it.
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
      // The volume is copied out so that set_volume never waits for the disk.
      std::lock_guard lock(mutex_);
      volume = volume_;
    }
    for (float& s : samples) s *= volume;
    char line[160];
    // The samples field counts floats over all channels: 960 with channels=2 is 480 frames, or
    // 3,840 bytes in the sample file.
    std::snprintf(line, sizeof line, " rate=%u channels=%u samples=%zu volume=%g\n", sample_rate,
                  static_cast<unsigned>(channels), samples.size(), static_cast<double>(volume));
    const std::string text = utc_now_text() + line;
    std::lock_guard lock(files);
    // Samples go first, so a log line appears only after its samples were written in full.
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
  if (auto made = make_private_dirs(audio_folder()); !made)
    return std::unexpected("Could not create " + audio_folder().string() + ": " + made.error() + ".");
  return std::make_unique<NullOutput>();
}

}  // namespace

fs::path null_audio_log_path() { return audio_folder() / "audio-out.log"; }
fs::path null_audio_samples_path() { return audio_folder() / "audio-out.f32"; }

std::expected<std::unique_ptr<AudioOutput>, std::string> open_default_audio_output() {
  const char* choice = std::getenv("HL_AUDIO_OUTPUT");
  if (choice != nullptr && std::string_view(choice) == "null") return open_null_output();
  auto open_device = module_function<SoundModuleOpen>("sound", "hl_sound_open_default_output");
  if (!open_device) return std::unexpected(open_device.error());
  SoundOpened opened = std::unexpected(std::string());
  (*open_device)(opened);
  // Success with a null pointer means there is no device, which is not an error.
  if (opened && !*opened) return open_null_output();  // no output device
  if (!opened) return std::unexpected(opened.error());
  return std::move(*opened);
}

}  // namespace hl::platform
