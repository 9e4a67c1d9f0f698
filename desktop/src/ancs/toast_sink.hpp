#pragma once

// Where the toasts of mirrored notifications go: the feature's sink
// (AncsFeature::TOAST_SINK), the host's desktop notifications
// (platform/toast.hpp) in the program and a recorder in a test.

#include <functional>

#include "ancs/list.hpp"

namespace hl::ancs {

class AncsFeature;

// Takes one toast, on the thread that shows it.
using ToastSink = std::function<void(const ToastText&)>;

// Hands one toast to the feature's sink; dropped when it has none.
void show_ancs_toast(const AncsFeature& ancs, const ToastText& toast);

// The host's sink: shows the toast from a short-lived thread, so that a slow
// notification service never holds up the session; a failure to show is
// ignored.
void show_host_toast(const ToastText& toast);

}  // namespace hl::ancs
