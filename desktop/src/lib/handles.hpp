#pragma once

// Small value types of the process-wide state whose full behaviour belongs to
// later modules. They are declared here so that globals.hpp can name every
// global; the owning modules fill in the behaviour.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hl {

// The parameters with which the mDNS advertisement is registered (and registered
// again after a change of LAN address); the id it announces is this_pc_uuid()
// (lib/app_state.hpp).
struct MdnsAdvert {
  std::string lan_ip;
  std::uint16_t port = 0;
  std::string device_name;
};

// A running mDNS registration. Dropping the last reference does not stop it;
// whoever replaces or takes the handle out of MDNS_DAEMON calls shutdown().
class MdnsRegistration {
 public:
  virtual ~MdnsRegistration() = default;
  virtual void shutdown() = 0;
};

// The signed-in account as the window reported it; memory only.
struct AuthSession {
  std::string jwt;
  std::string user_id;
};

// What the backend said about one phone access token.
struct VerifiedAccount {
  std::string id;
  std::optional<std::string> email;
  std::int64_t verified_at = 0;
};

// The current clipboard item, as both clipboard directions see it.
struct ClipboardItem {
  std::string source = "desktop";  // "phone" after a phone write, "desktop" after a capture
  std::optional<std::string> content_type;  // "text" or "image"; none before the first item
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> image_base64;
  std::optional<std::string> hash;  // digest of what is on the system clipboard
  std::int64_t timestamp = 0;       // Unix ms: the phone's for phone items, the capture time otherwise
};

// A broadcast channel: every subscriber gets every value sent after it
// subscribed; a subscriber that falls more than `capacity` values behind loses
// the oldest ones (and is told how many). A value sent while nobody listens is
// dropped.
template <class T>
class BroadcastChannel {
 public:
  class Receiver {
   public:
    explicit Receiver(std::size_t capacity) : capacity_(capacity) {}

    // The next value, or none when nothing is waiting.
    std::optional<T> try_recv() {
      std::lock_guard lock(mutex_);
      return pop_locked();
    }

    // Waits for the next value; none once the channel is closed for this receiver.
    std::optional<T> recv() {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      return pop_locked();
    }

    // As recv, but gives up after `timeout` (none then too).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
      return pop_locked();
    }

    bool closed() const {
      std::lock_guard lock(mutex_);
      return closed_;
    }

    // Values lost since the last call because this receiver fell behind.
    std::size_t take_lagged() {
      std::lock_guard lock(mutex_);
      return std::exchange(lagged_, 0);
    }

    void close() {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      ready_.notify_all();
    }

   private:
    friend class BroadcastChannel;

    void push(const T& value) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (queue_.size() >= capacity_) {
          queue_.pop_front();
          ++lagged_;
        }
        queue_.push_back(value);
      }
      ready_.notify_one();
    }

    std::optional<T> pop_locked() {
      if (queue_.empty()) return std::nullopt;
      T v = std::move(queue_.front());
      queue_.pop_front();
      return v;
    }

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    std::size_t lagged_ = 0;
    bool closed_ = false;
  };

  explicit BroadcastChannel(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<Receiver> subscribe() {
    auto r = std::make_shared<Receiver>(capacity_);
    std::lock_guard lock(mutex_);
    receivers_.push_back(r);
    return r;
  }

  // Sends to every live receiver and returns how many got the value.
  std::size_t send(const T& value) {
    std::vector<std::shared_ptr<Receiver>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(receivers_, [](const std::weak_ptr<Receiver>& w) { return w.expired(); });
      for (auto& w : receivers_)
        if (auto r = w.lock()) live.push_back(std::move(r));
    }
    for (auto& r : live) r->push(value);
    return live.size();
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    std::erase_if(receivers_, [](const std::weak_ptr<Receiver>& w) { return w.expired(); });
    return receivers_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

// One item for the mirror viewers: a video access unit (Annex B), whose one
// buffer every viewer shares, or the JSON text of a metadata frame exactly as
// the phone sent it.
struct MirrorFrame {
  struct Video {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  struct Text {
    std::string json;
  };
  std::variant<Video, Text> item;
};

// Filled in by the modules that own them (transfer, mirror, notification
// mirroring); the globals hold them by pointer so this header needs only names.
struct IncomingStream;
class MirrorAudioSink;
class AncsCommandSender;

}  // namespace hl
