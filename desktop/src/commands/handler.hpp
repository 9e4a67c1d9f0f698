#pragma once

// POST /command: what the paired phone asks the PC to do, and the window's
// execute_command. The handler runs after the session filter, on the parsed
// envelope; it blocks (the helper request, the media session), so the server
// runs it on its blocking pool. Each word calls what carries it out directly:
// the PC actions (commands/actions.hpp, then platform/power.hpp), the helper
// (helper_client/feature.hpp), screen mirroring (mirror/session.hpp); the
// account's transitions run by name (lib/account_steps.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "server/route_reply.hpp"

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

// Opens and checks the envelope (session key 409, opening 401 "unauthorized",
// CmdBody 400, freshness against `now_ms` 401 "stale", replay 401 "replay"),
// then carries out the word; every reply after the checks is 200.
// `still_waited` says whether the phone still waits for the answer; a power
// word is not run in-app once it has stopped (the helper's try came first).
RouteReply post_command(const EnvelopeView& envelope, const PairingSession& session, std::int64_t now_ms,
                        const std::function<bool()>& still_waited = {});

// The window's command: the in-app lock and power actions and the media words;
// the helper is never asked. {"command": command, "success": bool} as JSON
// text, or the error text.
std::expected<std::string, std::string> execute_command(std::string_view command);

// execute_command with the window's JSON arguments {"command": text}.
std::expected<std::string, std::string> execute_command_args(std::string_view args_json);

}  // namespace hl
