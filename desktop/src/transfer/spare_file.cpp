#include "transfer/spare_file.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "lib/serial_queue.hpp"
#include "platform/system.hpp"

namespace hl::transfer {
namespace fs = std::filesystem;
namespace {

struct Spare {
  fs::path folder;  // where it was made: it is named there only
  platform::OpenFile file;
};

struct Spares {
  std::mutex mutex;  // guards the two below; never held while a file is made or named
  std::optional<Spare> ready;
  bool off = false;
};

// Kept for the life of the process, as the thread that fills it.
Spares& spares() {
  static Spares* s = new Spares;
  return *s;
}

SerialQueue& spare_lane() {
  static SerialQueue* lane = new SerialQueue("upload spare file");
  return *lane;
}

std::optional<platform::OpenFile> take_spare(const fs::path& folder) {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  if (!s.ready || s.ready->folder != folder) return std::nullopt;
  platform::OpenFile file = std::move(s.ready->file);
  s.ready.reset();
  return file;
}

// A spare that was not used goes back unless another took its place.
void put_back(const fs::path& folder, platform::OpenFile file) {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  if (!s.off && !s.ready) s.ready = Spare{folder, std::move(file)};
}

void make_spare(const fs::path& folder) {
  Spares& s = spares();
  {
    std::lock_guard lock(s.mutex);
    if (s.off || (s.ready && s.ready->folder == folder)) return;
  }
  // Without a spare the next announcement makes its file itself, as before.
  auto file = platform::OpenFile::create_unnamed(folder);
  if (!file) return;
  std::lock_guard lock(s.mutex);
  if (!s.off) s.ready = Spare{folder, std::move(*file)};  // one of another folder is of no more use
}

void ask_for_spare(const fs::path& folder) {
  spare_lane().post([folder] {
    // Made with what the processors have left over: woken at once by the
    // announcement that took the last spare, the thread would otherwise take
    // the processor of the announcement's reply for as long as making the
    // file takes.
    static thread_local const bool lowered = platform::lower_this_thread_priority();
    (void)lowered;
    make_spare(folder);
  });
}

}  // namespace

std::expected<platform::OpenFile, std::string> open_new_temp_file(const fs::path& path) {
  const fs::path folder = path.parent_path();
  bool spare_refused = false;
  if (auto spare = take_spare(folder)) {
    auto named = spare->give_name(path);
    if (named) {
      ask_for_spare(folder);
      return std::move(*spare);
    }
    // A file already there is used as it is, as a made one would be.
    if (named.error().kind == platform::MoveRefusal::target_exists)
      put_back(folder, std::move(*spare));
    else
      spare_refused = true;
  }
  auto file = platform::OpenFile::open_for_writing(path, /*create=*/true);
  if (file && spare_refused) {
    // The name was fine, the spare was not (no /proc, say): no more spares.
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    s.off = true;
    s.ready.reset();
    return file;
  }
  ask_for_spare(folder);
  return file;
}

void wait_for_spare_file_for_testing() { (void)spare_lane().drain(std::nullopt); }

}  // namespace hl::transfer
