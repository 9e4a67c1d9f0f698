#include "ancs/toast_sink.hpp"

#include "lib/threads.hpp"

#include "core/global.hpp"
#include "platform/toast.hpp"

namespace hl::ancs {
namespace {

Global<ToastSink> TOAST_SINK;

}  // namespace

void set_toast_sink(ToastSink sink) { TOAST_SINK.set(std::move(sink)); }

void show_ancs_toast(const ToastText& toast) {
  if (auto sink = TOAST_SINK.get()) sink(toast);
}

void show_host_toast(const ToastText& toast) {
  // Without a thread for it the toast is lost; the list change stays.
  (void)try_spawn_detached("toast", [t = toast] { (void)platform::show_toast({.title = t.title, .body = t.body}); });
}

}  // namespace hl::ancs
