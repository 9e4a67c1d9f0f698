#pragma once

// Whether the process that left a file of ours behind still runs.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace hl::platform {

// True when no process has this id any more (never for this process).
inline bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace hl::platform
