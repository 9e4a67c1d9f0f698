#pragma once

// Starting detached processes and telling whether one still runs; shared by
// the service manager, the user-session launcher and elevation on this host.
// Not a public header.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hl::platform::detail {

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment current_environment();

// "NAME=value", one a variable, for an exec.
std::vector<std::string> environment_lines(const Environment& env);

// Starts argv[0] (searched on PATH when it holds no slash) with `env`, in a
// session of its own, reparented away from this process (it is never this
// process's child, so nothing needs to wait for it). Standard input is
// /dev/null; standard output and error are appended to `output` when given,
// else /dev/null. Returns the new process's id, or the errno of the failed
// step (the exec's own errno when the program could not be run).
std::expected<pid_t, int> spawn_detached(const std::vector<std::string>& argv, const Environment& env,
                                         const std::optional<std::filesystem::path>& output);

// The start time of a process (clock ticks since boot, /proc/<pid>/stat), which
// tells a process apart from a later one given the same id; none when gone.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// True while the process with that id and start time exists and has not ended.
bool process_running(pid_t pid, std::uint64_t start_time);

}  // namespace hl::platform::detail
