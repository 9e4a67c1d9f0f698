#pragma once

// Stand-ins for the mirror tests: a scripted ingest connection, a viewer
// socket that records what it was sent, the window's event sink, a sound
// output that records what it was asked to play, and a clock that moves only
// when told. Tests only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/globals.hpp"
#include "mirror/audio.hpp"
#include "mirror/feature.hpp"
#include "mirror/ingest.hpp"
#include "mirror/session.hpp"
#include "server/raw_connection.hpp"
#include "server/testing/test_support.hpp"
#include "server/viewer_socket.hpp"

namespace hl::mirror::testing {

using namespace std::chrono_literals;

// Waits up to `limit` for pred; true when it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// An ingest connection whose input the test writes and whose output it reads.
class FakeConnection final : public server::RawConnection {
 public:
  const std::string& peer() const override { return peer_; }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    std::unique_lock lock(mutex_);
    ++readers_waiting_;
    changed_.notify_all();
    const auto ready = [&] { return !input_.empty() || eof_ || closed_ || fail_ || reading_stopped_; };
    // Like the listener's sweep, a header that does not come in time closes the connection.
    const auto limit = header_limit.load();
    if (limit.count() > 0 && headers == 0) {
      if (!changed_.wait_until(lock, accepted_ + limit, ready)) closed_ = true;
    } else {
      changed_.wait(lock, ready);
    }
    --readers_waiting_;
    if (fail_) return std::unexpected(std::string("Connection reset by peer"));
    if (input_.empty() || reading_stopped_) return 0;
    std::string& front = input_.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::memcpy(out.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) input_.pop_front();
    ++reads_;
    changed_.notify_all();
    return n;
  }

  std::expected<void, std::string> write_all(ByteView data) override {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("Broken pipe"));
    written_.append(reinterpret_cast<const char*>(data.data()), data.size());
    changed_.notify_all();
    return {};
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void stop_reading() override {
    std::lock_guard lock(mutex_);
    reading_stopped_ = true;
    changed_.notify_all();
  }
  void expect_header_within(std::chrono::milliseconds limit) override { header_limit = limit; }
  void header_received() override { ++headers; }
  void authenticated() override { ++authentications; }
  void allow_silence(std::chrono::milliseconds limit) override { allowed_silence = limit; }

  // What the ingest told the listener.
  std::atomic<std::chrono::milliseconds> header_limit{std::chrono::milliseconds(0)};
  std::atomic<int> headers{0};
  std::atomic<int> authentications{0};
  std::atomic<std::chrono::milliseconds> allowed_silence{std::chrono::milliseconds(0)};

  // The phone sends bytes (one read may return them all at once).
  void send(std::string bytes) {
    std::lock_guard lock(mutex_);
    input_.push_back(std::move(bytes));
    changed_.notify_all();
  }
  void send(ByteView bytes) { send(to_string(bytes)); }
  // The phone closes its side / the connection is reset.
  void finish() {
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    fail_ = true;
    changed_.notify_all();
  }

  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits until everything sent so far has been read and handled: the
  // reader is back waiting for more.
  bool drained(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return input_.empty() && readers_waiting_ > 0; });
  }
  bool wait_written(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return written_.size() >= n; });
  }

 private:
  std::string peer_ = "127.0.0.1:50000";
  const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> input_;
  std::string written_;
  bool eof_ = false, closed_ = false, fail_ = false, reading_stopped_ = false;
  std::size_t reads_ = 0;
  std::size_t readers_waiting_ = 0;
};

// One frame as the phone sends it.
inline std::string frame(std::uint8_t type, std::string_view payload) {
  std::string out(13, '\0');
  out[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[9] = static_cast<char>(n >> 24);
  out[10] = static_cast<char>(n >> 16);
  out[11] = static_cast<char>(n >> 8);
  out[12] = static_cast<char>(n);
  out.append(payload);
  return out;
}

// The frames made by tools/phone (tests/vectors/mirror_vectors.json).
struct MirrorVectors {
  std::vector<std::pair<std::uint8_t, Bytes>> frames;
  Bytes stream;
};

inline Bytes from_hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

inline MirrorVectors load_mirror_vectors() {
  const char* root = std::getenv("HL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "tests" / "vectors" / "mirror_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  MirrorVectors v;
  if (!j.is_object()) return v;
  for (auto& f : j["frames"]) v.frames.emplace_back(f["type"].get<std::uint8_t>(), from_hex(f["payload_hex"]));
  v.stream = from_hex(j["stream_hex"]);
  return v;
}

// A viewer socket: records every message; sends can be held back to play a
// viewer that does not keep up.
class FakeViewer final : public server::ViewerSocket {
 public:
  struct Message {
    bool binary;
    std::string data;
    bool operator==(const Message&) const = default;
  };

  bool send_text(std::string_view text) override { return record(false, std::string(text)); }
  bool send_binary(ByteView data) override { return record(true, to_string(data)); }
  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool wait_closed_for_ms(int ms) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !open_; });
  }
  void close() override {
    std::lock_guard lock(mutex_);
    open_ = false;
    changed_.notify_all();
  }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    held_ = on;
    changed_.notify_all();
  }
  void fail_sends() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t waiting_senders() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  bool record(bool binary, std::string data) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return !held_ || !open_; });
    --waiting_;
    if (!open_ || fail_) return false;
    messages_.push_back({binary, std::move(data)});
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  bool open_ = true, held_ = false, fail_ = false;
  std::size_t waiting_ = 0;
};

// The window: every event emitted to it.
class FakeWindow final : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The sound device: what each playback queue was asked to do.
struct FakeSound {
  struct Played {
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t rate;
    float volume;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Played> played;
  std::size_t opened = 0;
  std::size_t stopped = 0;
  std::size_t queued = 0;  // what queued() answers
  std::optional<std::string> open_error;

  std::vector<Played> plays() {
    std::lock_guard lock(mutex);
    return played;
  }
  bool wait(const std::function<bool(FakeSound&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class FakeQueue final : public platform::AudioQueue {
 public:
  explicit FakeQueue(std::shared_ptr<FakeSound> sound) : sound_(std::move(sound)) {}
  std::size_t queued() const override {
    std::lock_guard lock(sound_->mutex);
    return sound_->queued;
  }
  void set_volume(float v) override { volume_ = v; }
  std::expected<void, std::string> append(std::vector<float> samples, std::uint16_t channels,
                                          std::uint32_t rate) override {
    std::lock_guard lock(sound_->mutex);
    sound_->played.push_back({std::move(samples), channels, rate, volume_});
    sound_->changed.notify_all();
    return {};
  }
  void stop() override {
    std::lock_guard lock(sound_->mutex);
    ++sound_->stopped;
    sound_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeSound> sound_;
  float volume_ = 1.0f;
};

class FakeOutput final : public platform::AudioOutput {
 public:
  explicit FakeOutput(std::shared_ptr<FakeSound> sound) : sound_(std::move(sound)) {}
  std::expected<std::unique_ptr<platform::AudioQueue>, std::string> create_queue() override {
    return std::make_unique<FakeQueue>(sound_);
  }

 private:
  std::shared_ptr<FakeSound> sound_;
};

inline AudioOutputOpener fake_opener(std::shared_ptr<FakeSound> sound) {
  return [sound]() -> std::expected<std::unique_ptr<platform::AudioOutput>, std::string> {
    std::lock_guard lock(sound->mutex);
    ++sound->opened;
    sound->changed.notify_all();
    if (sound->open_error) return std::unexpected(*sound->open_error);
    return std::make_unique<FakeOutput>(sound);
  };
}

// A clock that moves only when the test says so.
struct ManualClock {
  std::atomic<std::int64_t> unix{1'800'000'000};
  std::atomic<std::int64_t> mono_ms{1'000'000};
  void advance(std::chrono::milliseconds d) {
    mono_ms += d.count();
    unix += d.count() / 1000;
  }
  MirrorClock clock() {
    return MirrorClock{.unix_seconds = [this] { return unix.load(); },
                       .monotonic = [this] {
                         return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms.load()));
                       }};
  }
};

// Globals as a signed-in desktop paired with the fixture's phone has them,
// with the window played by the test, and a mirror feature of the test's own
// whose sound device and clock the test plays too.
class MirrorFixture : public server::testing::LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    CURRENT_SESSION.set(pairing());
    E2E_SESSION_KEY.set(session_key);
    E2E_PEER_KEY.set(phone_public);
    window = std::make_shared<FakeWindow>();
    APP_HANDLE.set(window);
  }
  void TearDown() override {
    end_mirror_session(mirror);
    APP_HANDLE.set(nullptr);
    LanFixture::TearDown();
  }

  std::string auth_line(std::string device = kPhone, std::optional<std::string> name = std::nullopt) {
    nlohmann::json line = {{"jwt", token(R"({"t":"mirror","m":null,"p":null,"u":")" + device + R"("})")},
                           {"device_uuid", device}};
    if (name) line["device_name"] = *name;
    return line.dump() + "\n";
  }

  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
  ManualClock clock;
  MirrorFeature mirror{clock.clock(), fake_opener(sound)};
};

}  // namespace hl::mirror::testing
