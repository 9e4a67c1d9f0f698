#pragma once

// The presence publisher: every 3 s it picks the LAN address (following a
// change), and publishes "<ip>:<port>" to the backend when that endpoint is new
// or was last published 6 hours ago or more, while a pairing, the publishable
// key and a signed-in account are present. A failure waits a back-off that
// doubles from 15 s up to 300 s. Its memory lives in the publisher only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace hl {

class PresencePublisher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstBackoff{15};
  static constexpr std::chrono::seconds kBackoffCap{300};
  static constexpr std::chrono::seconds kRepublishAfter{21'600};
  static constexpr std::chrono::seconds kRequestTimeout{8};

  // What one pass needs of the world; each defaults to the real thing.
  struct World {
    std::function<Clock::time_point()> now;
    std::function<std::optional<std::string>()> pick_ip;
    std::function<void(const std::string&)> refresh_lan_address;
    std::function<bool()> has_pairing;
    std::function<std::optional<std::string>()> jwt;
    // POSTs the JSON body with the token; the status, or the transport error.
    std::function<std::expected<int, std::string>(const std::string& body, const std::string& jwt)> post;
  };
  static World real_world(std::string url, std::string key);

  enum class Pass { no_address, not_due, waiting, published, failed };

  // It publishes this PC (this_pc_uuid(), lib/app_state.hpp) at `port`.
  PresencePublisher(std::uint16_t port, bool have_key, World world);

  // One pass (without the 3-second sleep).
  Pass run_pass();

  std::chrono::seconds backoff() const { return backoff_; }
  const std::string& last_endpoint() const { return last_endpoint_; }

 private:
  std::uint16_t port_;
  bool have_key_;
  World world_;
  std::string last_endpoint_;
  Clock::time_point last_success_;
  Clock::time_point next_attempt_;
  std::chrono::seconds backoff_ = kFirstBackoff;
};

// Starts the publisher's detached thread (3 s after start, then every 3 s).
void spawn_presence_publisher(std::uint16_t port);

}  // namespace hl
