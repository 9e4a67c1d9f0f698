// The session and power events of the PC, as logind tells them on the system
// bus, turned into the controls a running service accepts: PrepareForSleep
// (true: suspend, false: resume), PrepareForShutdown (true: pre-shutdown) and
// the lock state of the user's session (its Lock and Unlock signals and its
// LockedHint). The watcher lives in the service's own process, beside its
// control dispatcher, on a thread with its own main context.
//
// logind is followed, not found once: when its name goes, the subscriptions
// go with it; when it comes back (a new owner, perhaps new session objects),
// the session is looked up again and everything is subscribed anew. The
// system bus itself going away is retried every few seconds.
//
// Before the PC sleeps or shuts down, logind waits for the holders of a delay
// inhibitor: one is held while logind is there and released once the service's
// handler has had the event, so that what the service sends leaves first.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gio_util.hpp"
#include "service_manager_internal.hpp"

namespace hl::platform::services::internal {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kCallMs = 5000;
constexpr guint kBusRetrySeconds = 2;

}  // namespace

struct LogindEvents::State {
  Deliver deliver;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::jthread thread;

  // Below: touched on the watcher's thread only.
  gio::Connection bus;
  gulong closed_handler = 0;
  guint name_watch = 0;
  GSource* retry = nullptr;  // the next attempt at the bus
  std::string owner;  // logind's unique name while it is there
  std::vector<guint> subscriptions;
  int inhibitor = -1;  // the delay inhibitor's descriptor
  bool known = false;  // a lock state has been read before
  bool locked = false;

  void run() {
    g_main_context_push_thread_default(context);
    connect_bus();
    g_main_loop_run(loop);
    drop_logind();
    drop_bus();
    cancel_retry();
    g_main_context_pop_thread_default(context);
  }

  // A callback on this thread's context after `seconds` (0: on its next turn).
  GSource* schedule(guint seconds, GSourceFunc fn) {
    GSource* source = seconds == 0 ? g_idle_source_new() : g_timeout_source_new_seconds(seconds);
    g_source_set_callback(source, fn, this, nullptr);
    g_source_attach(source, context);
    return source;
  }

  void cancel_retry() {
    if (retry == nullptr) return;
    g_source_destroy(retry);
    g_source_unref(retry);
    retry = nullptr;
  }

  // --- the bus -------------------------------------------------------------

  void connect_bus() {
    cancel_retry();
    bus = gio::system_bus();
    if (!bus) {
      retry = schedule(kBusRetrySeconds, &State::on_retry);
      return;
    }
    closed_handler = g_signal_connect(bus.get(), "closed", G_CALLBACK(&State::on_closed), this);
    name_watch = g_bus_watch_name_on_connection(bus.get(), kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE, &State::on_appeared,
                                                &State::on_vanished, this, nullptr);
  }

  void drop_bus() {
    if (name_watch != 0) g_bus_unwatch_name(name_watch);
    name_watch = 0;
    if (bus && closed_handler != 0) g_signal_handler_disconnect(bus.get(), closed_handler);
    closed_handler = 0;
    bus.reset();
  }

  static gboolean on_retry(gpointer self) {
    static_cast<State*>(self)->connect_bus();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_drop_bus(gpointer self) {
    auto* s = static_cast<State*>(self);
    s->drop_bus();
    s->cancel_retry();
    s->retry = s->schedule(kBusRetrySeconds, &State::on_retry);
    return G_SOURCE_REMOVE;
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto* s = static_cast<State*>(self);
    s->drop_logind();
    // Not from inside the connection's own signal: the next turn drops it.
    g_source_unref(s->schedule(0, &State::on_drop_bus));
  }

  // --- logind ----------------------------------------------------------------

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    static_cast<State*>(self)->take_logind(owner);
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) { static_cast<State*>(self)->drop_logind(); }

  void take_logind(const std::string& unique) {
    drop_logind();
    owner = unique;
    subscribe(kManager, "PrepareForSleep", kLogindPath, nullptr);
    subscribe(kManager, "PrepareForShutdown", kLogindPath, nullptr);
    if (const std::string session = session_path(); !session.empty()) {
      subscribe(kSession, "Lock", session.c_str(), nullptr);
      subscribe(kSession, "Unlock", session.c_str(), nullptr);
      subscribe(kProperties, "PropertiesChanged", session.c_str(), kSession);
      // What changed while logind was away is told now; the first reading is
      // where the service starts from.
      if (auto hint = locked_hint(session)) {
        if (known) {
          set_locked(*hint);
        } else {
          locked = *hint;
          known = true;
        }
      }
    }
    // Last: once logind has been asked for it, every subscription is in place
    // (the bus takes a connection's messages in order).
    take_inhibitor();
  }

  void drop_logind() {
    for (guint id : subscriptions)
      if (bus) g_dbus_connection_signal_unsubscribe(bus.get(), id);
    subscriptions.clear();
    release_inhibitor();
    owner.clear();
  }

  void subscribe(const char* interface, const char* member, const char* path, const char* arg0) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(bus.get(), owner.c_str(), interface, member, path, arg0,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this,
                                                               nullptr));
  }

  gio::Variant call(const char* path, const char* interface, const char* method, GVariant* args,
                    const GVariantType* reply_type) {
    GError* raw = nullptr;
    gio::Variant v(g_dbus_connection_call_sync(bus.get(), owner.c_str(), path, interface, method, args, reply_type,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &raw));
    gio::Error err(raw);
    return v;
  }

  // The user's session: the one this process runs in, else (a process
  // started outside any session) the user's display session.
  std::string session_path() {
    const gchar* object = nullptr;
    if (gio::Variant own = call(kLogindPath, kManager, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())),
                                G_VARIANT_TYPE("(o)"))) {
      g_variant_get(own.get(), "(&o)", &object);
      return object;
    }
    gio::Variant user = call(kLogindPath, kManager, "GetUser", g_variant_new("(u)", static_cast<guint32>(::getuid())),
                             G_VARIANT_TYPE("(o)"));
    if (!user) return {};
    g_variant_get(user.get(), "(&o)", &object);
    gio::Variant display = call(object, kProperties, "Get", g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"),
                                G_VARIANT_TYPE("(v)"));
    if (!display) return {};
    GVariant* raw = nullptr;
    g_variant_get(display.get(), "(v)", &raw);
    gio::Variant inner(raw);
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE("(so)"))) return {};
    const gchar* id = nullptr;
    g_variant_get(inner.get(), "(&s&o)", &id, &object);
    if (id == nullptr || *id == '\0') return {};
    return object;
  }

  std::optional<bool> locked_hint(const std::string& session) {
    gio::Variant v = call(session.c_str(), kProperties, "Get", g_variant_new("(ss)", kSession, "LockedHint"),
                          G_VARIANT_TYPE("(v)"));
    if (!v) return std::nullopt;
    GVariant* raw = nullptr;
    g_variant_get(v.get(), "(v)", &raw);
    gio::Variant inner(raw);
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(inner.get()) != FALSE;
  }

  void take_inhibitor() {
    if (inhibitor >= 0 || owner.empty()) return;
    GError* raw = nullptr;
    GUnixFDList* fds = nullptr;
    gio::Variant v(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), owner.c_str(), kLogindPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep:shutdown", "Harborlume", "Reporting the PC's sleep and shutdown", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &fds, nullptr, &raw));
    gio::Error err(raw);
    std::unique_ptr<GUnixFDList, gio::ObjectUnref> list(fds);
    if (!v || !list) return;
    gint32 index = -1;
    g_variant_get(v.get(), "(h)", &index);
    GError* fd_raw = nullptr;
    inhibitor = g_unix_fd_list_get(list.get(), index, &fd_raw);  // a duplicate, close-on-exec
    gio::Error fd_err(fd_raw);
  }

  void release_inhibitor() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
  }

  // --- the events --------------------------------------------------------------

  void set_locked(bool now) {
    if (known && now == locked) return;
    known = true;
    locked = now;
    deliver(SERVICE_CONTROL_SESSIONCHANGE, now ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                        GVariant* params, gpointer self) {
    auto* s = static_cast<State*>(self);
    const std::string name = member;
    if (name == "PrepareForSleep" && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
      gboolean start = FALSE;
      g_variant_get(params, "(b)", &start);
      if (start) {
        s->deliver(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND);
        s->release_inhibitor();
      } else {
        s->take_inhibitor();
        s->deliver(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC);
      }
    } else if (name == "PrepareForShutdown" && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
      gboolean start = FALSE;
      g_variant_get(params, "(b)", &start);
      if (start) {
        s->deliver(SERVICE_CONTROL_PRESHUTDOWN, 0);
        s->release_inhibitor();
      } else {
        s->take_inhibitor();  // the shutdown was called off
      }
    } else if (name == "Lock" || name == "Unlock") {
      s->set_locked(name == "Lock");
    } else if (name == "PropertiesChanged" && std::string(interface) == kProperties &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      gio::Variant changed(g_variant_get_child_value(params, 1));
      gboolean hint = FALSE;
      if (g_variant_lookup(changed.get(), "LockedHint", "b", &hint)) s->set_locked(hint != FALSE);
    }
  }
};

LogindEvents::LogindEvents(Deliver deliver) : s_(std::make_unique<State>()) {
  s_->deliver = std::move(deliver);
  s_->context = g_main_context_new();
  s_->loop = g_main_loop_new(s_->context, FALSE);
  s_->thread = std::jthread([s = s_.get()] { s->run(); });
}

LogindEvents::~LogindEvents() {
  // Quit from the loop's own thread, once it runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s_->loop, nullptr);
  g_source_attach(quit, s_->context);
  g_source_unref(quit);
  s_->thread.join();
  g_main_loop_unref(s_->loop);
  g_main_context_unref(s_->context);
}

}  // namespace hl::platform::services::internal
