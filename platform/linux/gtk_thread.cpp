#include "gtk_thread.hpp"

#include <glib.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace hl::platform {

void start_gtk_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto owning = std::make_shared<std::promise<void>>();
    auto owned = owning->get_future();
    std::thread([owning] {
      GMainContext* context = g_main_context_default();
      // Owned before the starter goes on: an invoke made before the loop runs
      // is then queued for this thread, not run on the caller's.
      g_main_context_acquire(context);
      owning->set_value();
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
    owned.wait();
  });
}

}  // namespace hl::platform
