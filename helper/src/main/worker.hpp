#pragma once

// The helper's main duty: prepare its state, start the IPC server and the
// online announcement, then loop: pass the session and power words on as
// status events, stop once the desktop program has been silent for more than
// 30 s, follow helper.json, and poll the backend's queue while the desktop
// program is silent (15 s or more) or has never spoken.

#include <functional>
#include <string>
#include <string_view>

#include "main/clock.hpp"
#include "main/state.hpp"

namespace hl::helper {

inline constexpr auto kEventWait = std::chrono::seconds(10);
inline constexpr auto kPassGap = std::chrono::seconds(45);
inline constexpr auto kAppSilence = std::chrono::seconds(30);
inline constexpr auto kConfigReload = std::chrono::seconds(60);
inline constexpr auto kPollGate = std::chrono::seconds(15);

// What the loop does beyond its own timing; tests replace these.
struct WorkerSteps {
  // The start steps before the loop (state, records, start type, threads);
  // false when the helper cannot serve (its IPC port stays taken).
  std::function<bool()> start;
  std::function<void(std::string_view word)> push_event_once;
  // reload_config, then apply_start_type.
  std::function<void()> reload;
  std::function<void(const HelperConfig&, const std::string& secret)> poll;
  // After the loop: ends what start started beside it and waits for it.
  std::function<void()> stop;
};

WorkerSteps default_worker_steps();

bool is_wake_event(std::string_view word);

// Returns after the stop event, when the desktop program went silent, or
// when the channel has no sender left; false at once when the start steps
// failed. Uses helper_clock().
bool worker_loop(WorkerChannel& events, const WorkerSteps& steps = default_worker_steps());

}  // namespace hl::helper
