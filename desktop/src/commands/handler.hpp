#pragma once

// POST /command: what the paired phone asks the PC to do, and the window's
// execute_command. The handler runs after the server opened and checked the
// sealed body; it blocks (the helper request, the media session), so the server
// runs it on its blocking pool. Each word calls what carries it out directly:
// the PC actions (below, then platform/power.hpp), the helper
// (helper_client/feature.hpp), screen mirroring (the MirrorFeature it is
// handed, mirror/feature.hpp); the account's transitions run by name
// (lib/account_steps.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "platform/power.hpp"
#include "server/route_reply.hpp"

namespace hl::mirror {
class MirrorFeature;
}  // namespace hl::mirror

namespace hl {

// Hand-off token: 20 to 200 hexadecimal characters.
inline constexpr std::size_t kHandoffTokenMin = 20;
inline constexpr std::size_t kHandoffTokenMax = 200;

// True when every character is an ASCII hexadecimal digit (true for "").
bool is_hex(std::string_view text);

// 200 {"error": error or null, "success": success}; for a power word also
// "ran_by" between them: "helper" when the helper took it, "desktop" when this
// program ran it itself, so that the phone can tell which (a reader that
// skips unknown keys reads the reply as before).
RouteReply command_result_json(bool success, std::optional<std::string> error,
                               std::optional<std::string_view> ran_by = std::nullopt);

// Emits hl:session-handoff with the payload (JSON text) to the window; false
// while no application handle is stored.
bool emit_session_handoff(const std::string& payload_json);

// Carries out the word of a body the server opened and checked (its
// refusals are the route's, server/sealed.hpp); every reply is 200.
// `still_waited` says whether the phone still waits for the answer; a power
// word is not run in-app once it has stopped (the helper's try came first).
// mirror_stop stops `mirror`'s session.
RouteReply post_command(mirror::MirrorFeature& mirror, const CmdBody& body, const PairingSession& session,
                        const std::function<bool()>& still_waited = {});

// The window's command: the in-app lock and power actions and the media words;
// the helper is never asked. {"command": command, "success": bool} as JSON
// text, or the error text.
std::expected<std::string, std::string> execute_command(std::string_view command);

// execute_command with the window's JSON arguments {"command": text}.
std::expected<std::string, std::string> execute_command_args(std::string_view args_json);

// ---- the actions on the PC ------------------------------------------------
//
// The four power actions (each on a detached thread after a short delay), the
// lock, the media and volume keys and the current media session's transport
// controls. The host calls go through platform/power.hpp.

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
