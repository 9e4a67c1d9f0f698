#pragma once

// The BlueZ layer's connection to the system bus: one connection with a GLib
// loop thread for signals and the agent, blocking calls with their error
// texts, the object tree, and the small readers of BlueZ's values. Private
// to platform/linux/ble_bluez*.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ble.hpp"

namespace hl::platform::ble::bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kService = "org.bluez.GattService1";
inline constexpr const char* kChar = "org.bluez.GattCharacteristic1";
inline constexpr const char* kProps = "org.freedesktop.DBus.Properties";
inline constexpr int kQuickMs = 5'000;     // property reads and small calls
inline constexpr int kSlowMs = 60'000;     // connect, read, write: the caller's time-out comes first
inline constexpr int kPairMs = 120'000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Var = std::shared_ptr<GVariant>;
inline Var own(GVariant* v) { return v ? Var(g_variant_ref_sink(v), VariantUnref{}) : nullptr; }

// The text of a failed call (its message and D-Bus error name); frees `e`.
std::string error_text(GError* e);
std::string address_text(std::uint64_t a);
std::optional<std::uint64_t> parse_address(const std::string& s);
std::string lower(std::string s);
// A D-Bus error name -> the GATT status it stands for; none for a failure
// of the call itself (no reply, unknown object), which stays an error text.
std::optional<GattStatus> gatt_status_of(const std::string& text);
PairingStatus pairing_status_of(const std::string& text);

// path -> interface -> property -> value
using Tree = std::map<std::string, std::map<std::string, std::map<std::string, Var>>>;

// The connection to the bus and the loop thread for signals and the agent.
class Bus {
 public:
  static std::shared_ptr<Bus> get() {
    static std::mutex m;
    static std::shared_ptr<Bus> bus;
    std::lock_guard lock(m);
    if (!bus) bus = std::shared_ptr<Bus>(new Bus());
    return bus;
  }

  GDBusConnection* conn() const { return conn_; }
  const std::string& connect_error() const { return connect_error_; }

  // Runs fn on the loop thread and waits for it.
  void on_loop(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == loop_thread_.get_id()) return fn();
    struct Job {
      const std::function<void()>* fn;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } job{&fn};
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          (*j->fn)();
          std::lock_guard lock(j->m);
          j->done = true;
          j->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock lock(job.m);
    job.cv.wait(lock, [&] { return job.done; });
  }

  Result<Var> call(const std::string& path, const char* iface, const char* method, GVariant* params,
                   const char* reply_type, int timeout_ms, GCancellable* cancel = nullptr) {
    if (!conn_) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return std::unexpected(connect_error_);
    }
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, kBluez, path.c_str(), iface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel, &err);
    if (!r) return std::unexpected(error_text(err));
    return own(r);
  }

  Result<Var> property(const std::string& path, const char* iface, const char* name) {
    auto r = call(path, kProps, "Get", g_variant_new("(ss)", iface, name), "(v)", kQuickMs);
    if (!r) return std::unexpected(r.error());
    GVariant* inner = nullptr;
    g_variant_get(r->get(), "(v)", &inner);
    return own(inner);
  }

  Result<Tree> objects() {
    auto r = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", kQuickMs);
    if (!r) return std::unexpected(r.error());
    Tree tree;
    GVariantIter* objs = nullptr;
    g_variant_get(r->get(), "(a{oa{sa{sv}}})", &objs);
    const gchar* path = nullptr;
    GVariantIter* ifaces = nullptr;
    while (g_variant_iter_next(objs, "{&oa{sa{sv}}}", &path, &ifaces)) {
      const gchar* iface = nullptr;
      GVariantIter* props = nullptr;
      while (g_variant_iter_next(ifaces, "{&sa{sv}}", &iface, &props)) {
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        auto& slot = tree[path][iface];
        while (g_variant_iter_next(props, "{&sv}", &name, &value)) slot[name] = own(value);
        g_variant_iter_free(props);
      }
      g_variant_iter_free(ifaces);
    }
    g_variant_iter_free(objs);
    return tree;
  }

  // A signal subscription whose handler is never called once unsubscribe returns.
  struct Handler {
    std::mutex m;
    std::function<void(const std::string& path, GVariant* params)> fn;
  };
  // Signals are matched by the sender's unique name: the owner of org.bluez.
  // (Matching on the well-known name would drop signals that arrive before
  // the bus library has learned who owns it.)
  guint subscribe(const char* iface, const char* member, const char* path, const char* arg0,
                  std::shared_ptr<Handler> h) {
    guint id = 0;
    if (!conn_) return 0;
    struct Sub {
      Bus* bus;
      std::shared_ptr<Handler> handler;
    };
    on_loop([&] {
      id = g_dbus_connection_signal_subscribe(
          conn_, nullptr, iface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar* sender, const gchar* object_path, const gchar*, const gchar*,
             GVariant* params, gpointer user) {
            auto* sub = static_cast<Sub*>(user);
            if (!sub->bus->from_bluez(sender)) return;
            std::lock_guard lock(sub->handler->m);
            if (sub->handler->fn) sub->handler->fn(object_path, params);
          },
          new Sub{this, std::move(h)}, [](gpointer user) { delete static_cast<Sub*>(user); });
    });
    return id;
  }

  bool from_bluez(const char* sender) {
    if (!sender) return false;
    {
      std::lock_guard lock(owner_mutex_);
      if (owner_ == sender) return true;
    }
    // Not the owner we know: ask again (the service may have restarted).
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBluez),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kQuickMs, nullptr, &err);
    if (!r) {
      g_error_free(err);
      return false;
    }
    const gchar* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::lock_guard lock(owner_mutex_);
    owner_ = owner ? owner : "";
    g_variant_unref(r);
    return owner_ == sender;
  }
  void unsubscribe(guint id, const std::shared_ptr<Handler>& h) {
    {
      std::lock_guard lock(h->m);
      h->fn = nullptr;
    }
    if (conn_ && id) g_dbus_connection_signal_unsubscribe(conn_, id);
  }

 private:
  Bus() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    loop_thread_ = std::thread([&, this] {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      conn_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!conn_) {
        connect_error_ = "the system bus cannot be reached: " + error_text(err);
      } else {
        // A bus that goes away must not take the program with it.
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
      }
      {
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
    });
    loop_thread_.detach();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::string connect_error_;
  std::thread loop_thread_;
  std::mutex owner_mutex_;
  std::string owner_;  // unique name of org.bluez's owner, as last asked
};

// Runs work on a thread of its own; the operation completes with its result.
template <class T>
Op<T> run_async(std::function<Result<T>(GCancellable*)> work) {
  auto op = pending_op<T>();
  GCancellable* cancel = g_cancellable_new();
  op->set_cancel([cancel] { g_cancellable_cancel(cancel); });
  try {
    std::thread([op, cancel, work = std::move(work)] {
      auto r = work(cancel);
      op->complete(std::move(r));
      g_object_unref(cancel);
    }).detach();
  } catch (const std::system_error& e) {
    g_object_unref(cancel);
    op->complete(std::unexpected(std::string("no thread for the Bluetooth call: ") + e.what()));
  }
  return op;
}

std::optional<std::string> str_prop(const Tree& t, const std::string& path, const char* iface, const char* name);
bool bool_value(const Var& v);
Bytes bytes_of(GVariant* v);
std::vector<std::string> uuids_of(GVariant* v);

}  // namespace hl::platform::ble::bluez
