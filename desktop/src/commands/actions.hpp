#pragma once

// The desktop program's actions on the PC: the four power actions (each on a
// detached thread after a short delay), the lock, the media and volume keys
// and the current media session's transport controls. The host calls go
// through platform/power.hpp.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/power.hpp"

namespace hl {

using PowerAction = std::function<std::expected<void, std::string>()>;

// Time between the reply and the power action itself, so that the reply
// reaches the phone before the PC goes down.
inline constexpr std::chrono::milliseconds kPowerActionDelay{600};

// Each enables the shutdown privilege first. Errors: "shutdown failed (<code>)"
// for shutdown and restart, "suspend failed (<code>)" for sleep and hibernate.
std::expected<void, std::string> power_shutdown();
std::expected<void, std::string> power_restart();
std::expected<void, std::string> power_sleep();
std::expected<void, std::string> power_hibernate();

// Waits `delay`, runs the action and prints "❌ <name>: <error>" when it fails:
// the body of the power-action thread.
void run_power_action(const std::string& name, const PowerAction& action, std::chrono::milliseconds delay);

// Starts a detached thread that waits kPowerActionDelay, runs the action and
// prints "❌ <name>: <error>" when it fails. Success as soon as the thread
// exists; an error only when no thread can be started.
std::expected<void, std::string> spawn_power_action(std::string name, PowerAction action,
                                                    std::chrono::milliseconds delay = kPowerActionDelay);

// What a media or volume word came to: carried out, or the sentence that says
// why not (what the phone is told).
using MediaOutcome = std::expected<void, std::string>;

// "volume_up", "volume_down", "media_mute": the key pressed and released; the
// sound server's reason when it did not take it. "media_next", "media_prev",
// "media_playpause": smtc_media_control. Other words: refused, nothing done.
// Blocks; run it on the blocking pool.
MediaOutcome media_key_action(std::string_view word);

using MediaSessionSource =
    std::function<std::expected<std::unique_ptr<platform::MediaSession>, std::string>()>;

// "playpause", "next" or "prev" on the current media session; refused (with the
// "⚠️ SMTC …" line when there is none) with the reason when there is none or
// it refuses.
MediaOutcome smtc_media_control(std::string_view operation,
                                const MediaSessionSource& source = platform::current_media_session);

// The in-app action of "lock", "sleep", "hibernate", "restart" and "shutdown":
// its "PC Control" line, then the lock at once, or the power thread once the
// host says the action can be carried out (else its error, "suspend failed
// (CanSuspend no)", before anything starts). Other words: "Unknown command".
std::expected<void, std::string> in_app_action(std::string_view word);

}  // namespace hl
