#pragma once

// Carrying out a power or lock word on the PC: shutdown and restart at once,
// sleep and hibernate on a thread of their own, the lock by a copy of the
// helper started with --lock in the console user's session. Other words
// (media and volume among them) are only logged.

#include <string>
#include <string_view>

namespace hl::helper {

// False when the action was refused (shutdown refused, no one to lock for, the
// lock process not started); the suspend's own failure shows later in the log.
bool execute(std::string_view word);

// The body of the suspend thread.
void suspend(bool hibernate);

// Starts `"<own path>" --lock` in the active console session as its user.
bool launch_in_active_session();

// The helper's own program file (what --lock runs); tests name the real helper
// in place of the test program.
std::string self_program_path();
void set_self_program_for_testing(std::string path);

}  // namespace hl::helper
