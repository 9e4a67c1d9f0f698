/*
 * Reports status events over HTTP along two routes that meet in push_event. push_event_once passes
 * a word through the repeat filter in LAST_EVENT and then makes a single attempt. announce_online
 * retries "online" with growing waits and goes round the filter, so it neither reads nor changes
 * LAST_EVENT. The credential is looked up by the configuration's pc_uuid at every send, so a new
 * one counts from the next attempt on.
 */
#include "main/status_events.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/global.hpp"
#include "main/clock.hpp"
#include "main/log.hpp"
#include "main/settings.hpp"

namespace hl::helper {

namespace {

constexpr auto kRepeatWindow = std::chrono::seconds(5);
constexpr int kAnnounceAttempts = 12;

struct LastEvent {
  std::string word;
  MonoTime at{};
};
Global<std::optional<LastEvent>> LAST_EVENT;

}  // namespace

HttpHeaders with_device_secret_header(HttpHeaders headers, const std::string& secret) {
  headers.emplace_back("x-hl-device-secret", secret);
  return headers;
}

// Invalid UTF-8 in a value is written as U+FFFD; dump's default handler would throw instead.
std::string status_event_body(const HelperConfig& config, std::string_view word) {
  // nlohmann::json keeps its keys in ascending byte order.
  return nlohmann::json{{"device_name", config.device_name}, {"event_type", word}, {"pc_uuid", config.pc_uuid}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool push_event(const HelperConfig& config, std::string_view word, std::chrono::seconds timeout) {
  auto secret = device_secret_for(config.pc_uuid);
  if (!secret) return false;
  HttpHeaders headers = with_device_secret_header({}, *secret);
  headers.emplace_back("Content-Type", "application/json");
  auto reply = http_post(api_base() + "/functions/v1/desktop-status-notification", headers,
                         status_event_body(config, word), timeout, 64 * 1024);
  if (!reply) {
    write_helper_log("event '" + std::string(word) + "' failed: " + reply.error());
    return false;
  }
  std::string status = std::to_string(reply->status);
  if (!reply->reason.empty()) status += " " + reply->reason;
  write_helper_log("event '" + std::string(word) + "' -> " + status);
  return reply->status >= 200 && reply->status <= 299;
}

bool push_event_once(std::string_view word) {
  const MonoTime now = helper_clock().now();
  const bool repeat = LAST_EVENT.update([&](std::optional<LastEvent>& last) {
    // The comparison is strict: a repeat after 4.9 s is dropped, one after exactly 5 s goes out. A
    // dropped repeat leaves the stored time alone, so steady repeats cannot stretch the window.
    if (last && last->word == word && now - last->at < kRepeatWindow) return true;
    // Stored before the send, so a word whose send then fails still holds back its repeats for 5
    // s.
    last = LastEvent{std::string(word), now};
    return false;
  });
  if (repeat) return false;
  auto config = HELPER_CONFIG.get();
  if (!config) return false;
  return push_event(*config, word, std::chrono::seconds(8));
}

namespace {

// Waits `d` on the helper's clock in short steps, so that a stop request is
// seen within one; false when it came.
bool pause_unless_stopped(std::chrono::nanoseconds d, const std::stop_token& stop) {
  constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(100);
  while (d > std::chrono::nanoseconds(0)) {
    if (stop.stop_requested()) return false;
    const auto step = std::min(d, kStep);
    helper_clock().sleep_for(step);
    d -= step;
  }
  return !stop.stop_requested();
}

}  // namespace

void announce_online(std::stop_token stop) {
  auto wait = std::chrono::seconds(2);
  for (int attempt = 0; attempt < kAnnounceAttempts && !stop.stop_requested(); ++attempt) {
    // Read anew on each attempt, since helper.json may appear or gain a user_id while this loop
    // waits. An attempt that lacks one of these still counts towards the twelve.
    reload_config();
    auto config = HELPER_CONFIG.get();
    if (config && device_secret_for(config->pc_uuid) && !config->user_id.empty() &&
        push_event(*config, "online", std::chrono::seconds(10))) {
      write_helper_log("online announced");
      return;
    }
    if (!pause_unless_stopped(wait, stop)) return;
    // 16 s doubles to 32 s and is cut to 30 s. The twelfth failure is waited out too, so the waits
    // add up to 30 + 8 x 30 = 270 s.
    wait = std::min(wait * 2, std::chrono::seconds(30));
  }
  if (stop.stop_requested()) return;
  write_helper_log("online announce gave up (network never came up / no config)");
}

void reset_last_event_for_testing() { LAST_EVENT.set(std::nullopt); }

}  // namespace hl::helper
