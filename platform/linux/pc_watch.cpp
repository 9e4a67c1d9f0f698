// Follows the services behind the PC actions while the program runs: logind
// and the screen saver by their names on the buses (NameOwnerChanged), the
// buses by their connections, the sound server by a connection kept open. Any
// change, and a retry every second while something is gone, looks at the
// session again and takes the new choice (pc::decide) at once.
//
// One GLib main loop on a thread of its own for the buses; libpulse's own
// threaded loop for the sound server, which hands its changes to the GLib one.

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gio_util.hpp"
#include "pc_actions.hpp"
#include "platform/power.hpp"

namespace hl::platform {
namespace {

// How often a bus or a sound server that is gone is looked for again.
constexpr guint kRetryMs = 1000;

class Watch;

// The kept sound server connection: its state is all the watch needs, so that
// a server that ends (or a new one that answers) is noticed at once.
class PulseKeeper {
 public:
  explicit PulseKeeper(std::function<void()> changed) : changed_(std::move(changed)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  // True while a connection is made or being made.
  bool alive() {
    if (!loop_) return false;
    pa_threaded_mainloop_lock(loop_);
    const bool alive = context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    pa_threaded_mainloop_unlock(loop_);
    return alive;
  }

  // Drops a connection that failed and starts a new one.
  void connect() {
    if (!loop_ || !pc::pulse_runtime_missing().empty()) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_locked();
    if (context_ == nullptr) {
      context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Harborlume");
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, &PulseKeeper::on_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) drop_locked();
      }
    }
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  void drop_locked() {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // On libpulse's thread: the watch looks again once the connection is ready
  // or has ended.
  static void on_state(pa_context* c, void* self) {
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) static_cast<PulseKeeper*>(self)->changed_();
  }

  std::function<void()> changed_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // guarded by the loop's lock
};

// A bus connection of the watch's own and its subscription to the owner
// changes of one name.
struct BusWatch {
  gio::Connection bus;
  guint subscription = 0;
  gulong closed_handler = 0;

  bool alive() const { return bus && !g_dbus_connection_is_closed(bus.get()); }

  void drop() {
    if (!bus) return;
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    if (closed_handler != 0) g_signal_handler_disconnect(bus.get(), closed_handler);
    subscription = 0;
    closed_handler = 0;
    bus.reset();
  }
};

class Watch {
 public:
  explicit Watch(std::function<void(const PcActions&)> on_change)
      : on_change_(std::move(on_change)), pulse_([this] { look_again_soon(); }) {
    context_ = g_main_context_new();
  }

  // What the watch starts from: the choice the start line named.
  void start_from(const PcActions& chosen) {
    chosen_ = chosen;
    described_ = pc_actions_description(chosen);
  }

  // The thread's body: never returns.
  void run() {
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    reconnect();
    look_again();
    g_main_loop_run(loop);
  }

 private:
  // From any thread, or from inside a connection's own signal: look again on
  // the watch's own thread, once the current work is done.
  void look_again_soon() {
    attach(g_idle_source_new(), [](gpointer self) -> gboolean {
      static_cast<Watch*>(self)->look_again();
      return G_SOURCE_REMOVE;
    });
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               gpointer self) {
    static_cast<Watch*>(self)->look_again();
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<Watch*>(self)->look_again_soon();
  }

  void follow(BusWatch& w, gio::Connection (*open)(), const char* name) {
    if (w.alive()) return;
    w.drop();
    w.bus = open();
    if (!w.bus) return;
    w.closed_handler = g_signal_connect(w.bus.get(), "closed", G_CALLBACK(&Watch::on_closed), this);
    w.subscription = g_dbus_connection_signal_subscribe(
        w.bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name,
        G_DBUS_SIGNAL_FLAGS_NONE, &Watch::on_owner_changed, this, nullptr);
  }

  // The connections made again where they are gone: at start and on the
  // retry timer only, so that a server that refuses at once is not asked
  // again and again.
  void reconnect() {
    follow(system_, &gio::system_bus, "org.freedesktop.login1");
    follow(session_, &gio::session_bus, "org.freedesktop.ScreenSaver");
    if (!pulse_.alive()) pulse_.connect();
  }

  // On the watch's thread: the session looked at, the new choice taken and
  // told, and a retry set while something is gone.
  void look_again() {
    const PcActions next = pc::decide(pc::probe_session(), &chosen_);
    const std::string said = pc_actions_description(next);
    pc::take_choice(next);
    if (said != described_) {
      described_ = said;
      if (on_change_) on_change_(next);
    }
    chosen_ = next;
    const bool all_there = system_.alive() && session_.alive() && pulse_.alive();
    if (!all_there && retry_ == 0) {
      retry_ = attach(g_timeout_source_new(kRetryMs), [](gpointer self) -> gboolean {
        auto* w = static_cast<Watch*>(self);
        w->retry_ = 0;
        w->reconnect();
        w->look_again();
        return G_SOURCE_REMOVE;
      });
    }
  }

  // Runs fn on the watch's own context when the source fires.
  guint attach(GSource* source, GSourceFunc fn) {
    g_source_set_callback(source, fn, this, nullptr);
    const guint id = g_source_attach(source, context_);
    g_source_unref(source);
    return id;
  }

  std::function<void(const PcActions&)> on_change_;
  GMainContext* context_ = nullptr;
  // The rest only on the watch's thread (after start_from).
  PcActions chosen_;
  std::string described_;
  BusWatch system_, session_;
  guint retry_ = 0;
  PulseKeeper pulse_;
};

}  // namespace

void watch_pc_actions(std::function<void(const PcActions&)> on_change) {
  static std::once_flag started;
  std::call_once(started, [&] {
    if (pc::journal_asked()) return;
    // For the life of the process: the watch and its thread are never ended.
    auto* watch = new Watch(std::move(on_change));
    watch->start_from(choose_pc_actions());
    std::thread([watch] { watch->run(); }).detach();
  });
}

}  // namespace hl::platform
