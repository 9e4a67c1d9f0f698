#pragma once

// Where the toasts of mirrored notifications go: the sink installed, which the
// feature's start sets to the host's desktop notifications (platform/toast.hpp)
// and a test to a recorder.

#include <functional>

#include "ancs/list.hpp"

namespace hl::ancs {

// Takes one toast, on the thread that shows it.
using ToastSink = std::function<void(const ToastText&)>;
// Installs the sink (replacing an earlier one); an empty one drops toasts.
void set_toast_sink(ToastSink sink);

// Hands one toast to the sink; dropped while none is installed.
void show_ancs_toast(const ToastText& toast);

// The host's sink: shows the toast from a short-lived thread, so that a slow
// notification service never holds up the session; a failure to show is
// ignored.
void show_host_toast(const ToastText& toast);

}  // namespace hl::ancs
