#pragma once

// The user's session at the physical console, and starting a program in it as
// the signed-in user (a service runs under its own account and starts its
// helpers there).
//
// On this host the console session is described by console-session.json in
// the service manager's state folder: {"session_id": 1, "user": {...}} where
// "user" holds the signed-in user's folders and display variables (HOME, the
// XDG folders, TMPDIR, PATH and the like), or null at the logon screen. No
// file means there is no console session. The first program that starts a
// service from outside a service records itself as that user (the desktop
// program does, as it runs in the user's session); tests and the hl-services
// tool set the session explicitly.

#include <cstdint>
#include <expected>
#include <string_view>

namespace hl::platform {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// The id of the session attached to the console; kNoConsoleSession when none.
std::uint32_t active_console_session_id();

enum class SessionLaunchError : std::uint8_t {
  no_user_token,  // nobody is signed in to that session (or it is not the console's)
  start_failed,   // the program could not be started
};

// Starts the command line (program first, platform/command_line.hpp rules) in
// the session as its signed-in user, with that user's environment, detached
// and without a window; the program is not waited for. Returns its process id.
std::expected<std::uint32_t, SessionLaunchError> launch_in_session(std::uint32_t session_id,
                                                                   std::string_view command_line);

// --- the stand-in's bookkeeping -------------------------------------------------

// Records this process's environment as the console's signed-in user
// (replacing what was recorded).
void record_console_user_session();
// Records this process as the console user only when no console session is
// recorded yet and this process is not a service.
void record_console_user_session_if_unset();
// The console shows the logon screen: the session stays, nobody is signed in.
void set_console_logon_screen();
// No console session at all.
void clear_console_session();

}  // namespace hl::platform
