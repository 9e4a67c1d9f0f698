#pragma once

// Where the toasts of mirrored notifications go: the host's desktop
// notifications (platform/toast.hpp), shown from a short-lived thread so that a
// slow notification service never holds up the session.

#include <functional>

#include "ancs/list.hpp"

namespace hl::ancs {

// Shows one toast; a failure to show is ignored.
void show_ancs_toast(const ToastText& toast);

// Test hook: toasts go to `sink` (on the calling thread) instead of the host;
// an empty function restores the host.
void set_toast_sink_for_testing(std::function<void(const ToastText&)> sink);

}  // namespace hl::ancs
