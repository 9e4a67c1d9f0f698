#pragma once

// A thread with a stack of a chosen size, run to its end.

#include <cstddef>
#include <functional>
#include <string_view>

namespace hl::platform {

// Runs fn on a new thread with a stack of stack_bytes, named `name` (cut to
// what the system keeps), and waits for it. False when the thread cannot be made.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name, const std::function<void()>& fn);

}  // namespace hl::platform
