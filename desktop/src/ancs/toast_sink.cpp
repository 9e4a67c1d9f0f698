#include "ancs/toast_sink.hpp"

#include "lib/threads.hpp"

#include "core/global.hpp"
#include "platform/toast.hpp"

namespace hl::ancs {
namespace {

Global<std::function<void(const ToastText&)>> TOAST_SINK_FOR_TESTING;

}  // namespace

void show_ancs_toast(const ToastText& toast) {
  if (auto sink = TOAST_SINK_FOR_TESTING.get()) {
    sink(toast);
    return;
  }
  // Without a thread for it the toast is lost; the list change stays.
  (void)try_spawn_detached("toast", [t = toast] { (void)platform::show_toast({.title = t.title, .body = t.body}); });
}

void set_toast_sink_for_testing(std::function<void(const ToastText&)> sink) {
  TOAST_SINK_FOR_TESTING.set(std::move(sink));
}

}  // namespace hl::ancs
