/*
 * Builds phone-side byte packets and captures what the mirroring code emits in response. The
 * packet builders are pure functions that share one id, length and value encoding for attributes.
 * A World points the process-wide globals at its own recorders, so only one should be alive at a
 * time; recorded events and toasts are read back as copies taken under a lock.
 */
#pragma once

// Helpers of the notification-mirroring tests: a window stand-in that keeps
// every event, and a reset of the module's process-wide state.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ancs/consumer.hpp"
#include "ancs/feature.hpp"
#include "ancs/status.hpp"
#include "ancs/toast_sink.hpp"
#include "core/bytes.hpp"
#include "lib/globals.hpp"
#include "platform/shell.hpp"

namespace hl::ancs::testing {

// A Notification Source packet.
inline Bytes ns_packet(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid) {
  // The UID travels low byte first: 0x01020304 ends the packet as 04 03 02 01.
  return {event, flags, category, 1, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8),
          static_cast<std::uint8_t>(uid >> 16), static_cast<std::uint8_t>(uid >> 24)};
}

// The length takes two bytes, low byte first, so a 300-byte value is preceded by 2C 01; v must not
// exceed 65535 bytes.
inline void put_tuple(Bytes& b, std::uint8_t id, std::string_view v) {
  b.push_back(id);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  b.push_back(static_cast<std::uint8_t>(v.size() >> 8));
  b.insert(b.end(), v.begin(), v.end());
}

struct Attrs {
  std::string app_id, title, subtitle, message, date, positive, negative;
};

// The phone's reply to Get Notification Attributes.
inline Bytes notification_reply(std::uint32_t uid, const Attrs& a) {
  Bytes b = {0x00, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8),
             static_cast<std::uint8_t>(uid >> 16), static_cast<std::uint8_t>(uid >> 24)};
  // Empty attributes are still written, as an id with length zero, and id 4 is not sent.
  put_tuple(b, 0, a.app_id);
  put_tuple(b, 1, a.title);
  put_tuple(b, 2, a.subtitle);
  put_tuple(b, 3, a.message);
  put_tuple(b, 5, a.date);
  put_tuple(b, 6, a.positive);
  put_tuple(b, 7, a.negative);
  return b;
}

// The phone's reply to Get App Attributes.
inline Bytes app_reply(std::string_view app_id, std::string_view name) {
  // The app id carries no length and ends at the zero byte, so it must not contain one itself.
  Bytes b = {0x01};
  b.insert(b.end(), app_id.begin(), app_id.end());
  b.push_back(0x00);
  put_tuple(b, 0, name);
  return b;
}

class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    // events() locks and returns a copy; holding mutex_ here as well would deadlock, as it is not
    // recursive.
    for (auto& [e, p] : events())
      if (e == event) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Fresh mirroring state (a feature of the test's own), a recording window
// and a recording toast sink.
struct World {
  std::shared_ptr<RecordingHandle> window = std::make_shared<RecordingHandle>();
  std::shared_ptr<std::vector<ToastText>> toasts = std::make_shared<std::vector<ToastText>>();
  std::shared_ptr<std::mutex> toast_mutex = std::make_shared<std::mutex>();
  // The sink holds its own shared pointers to the list and mutex, which must be declared above
  // ancs because its initializer copies them.
  AncsFeature ancs{[t = toasts, m = toast_mutex](const ToastText& toast) {
    std::lock_guard lock(*m);
    t->push_back(toast);
  }};

  std::vector<ToastText> toast_list() const {
    std::lock_guard lock(*toast_mutex);
    return *toasts;
  }

  World() {
    CURRENT_SESSION.set(std::nullopt);
    APP_HANDLE.set(window);
  }
  ~World() { APP_HANDLE.set(nullptr); }
};

}  // namespace hl::ancs::testing
