#include "ancs/toast_sink.hpp"

#include "ancs/feature.hpp"
#include "lib/threads.hpp"
#include "platform/toast.hpp"

namespace hl::ancs {

void show_ancs_toast(const AncsFeature& ancs, const ToastText& toast) {
  if (ancs.TOAST_SINK) ancs.TOAST_SINK(toast);
}

void show_host_toast(const ToastText& toast) {
  // Without a thread for it the toast is lost; the list change stays.
  (void)try_spawn_detached("toast", [t = toast] { (void)platform::show_toast({.title = t.title, .body = t.body}); });
}

}  // namespace hl::ancs
