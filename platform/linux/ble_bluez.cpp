// Bluetooth LE over BlueZ: the org.bluez adapter, device, GATT service and
// characteristic objects on the system bus, and an agent of our own for
// pairing. Slow calls run on a short-lived thread each and complete their
// Operation there; signals (property changes, new devices, agent calls) are
// delivered on one GLib loop thread.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ble.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::platform::ble {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr int kQuickMs = 5'000;     // property reads and small calls
constexpr int kSlowMs = 60'000;     // connect, read, write: the caller's time-out comes first
constexpr int kPairMs = 120'000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Var = std::shared_ptr<GVariant>;
Var own(GVariant* v) { return v ? Var(g_variant_ref_sink(v), VariantUnref{}) : nullptr; }

std::string error_text(GError* e) {
  if (!e) return "unknown error";
  std::string code;
  if (gchar* remote = g_dbus_error_get_remote_error(e)) {
    code = remote;
    g_free(remote);
    g_dbus_error_strip_remote_error(e);
  } else {
    code = std::string(g_quark_to_string(e->domain)) + "." + std::to_string(e->code);
  }
  std::string text = e->message ? e->message : "";
  g_error_free(e);
  return text.empty() ? "(" + code + ")" : text + " (" + code + ")";
}

std::string address_text(std::uint64_t a) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return buf;
}

std::optional<std::uint64_t> parse_address(const std::string& s) {
  unsigned b[6];
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return std::nullopt;
  std::uint64_t a = 0;
  for (unsigned x : b) a = a << 8 | x;
  return a;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// A D-Bus error name -> the GATT status it stands for; none for a failure
// of the call itself (no reply, unknown object), which stays an error text.
std::optional<GattStatus> gatt_status_of(const std::string& text) {
  if (text.find("ATT error") != std::string::npos || text.find("org.bluez.Error.InvalidValueLength") != std::string::npos ||
      text.find("org.bluez.Error.InvalidOffset") != std::string::npos)
    return GattStatus::protocol_error;
  if (text.find("org.bluez.Error.NotPermitted") != std::string::npos ||
      text.find("org.bluez.Error.NotAuthorized") != std::string::npos ||
      text.find("org.bluez.Error.NotSupported") != std::string::npos)
    return GattStatus::access_denied;
  if (text.find("org.bluez.Error.") != std::string::npos) return GattStatus::unreachable;
  return std::nullopt;
}

PairingStatus pairing_status_of(const std::string& text) {
  struct Row {
    const char* name;
    PairingStatus status;
  };
  static constexpr Row kRows[] = {
      {"org.bluez.Error.AlreadyExists", PairingStatus::already_paired},
      {"org.bluez.Error.AuthenticationFailed", PairingStatus::authentication_failure},
      {"org.bluez.Error.AuthenticationRejected", PairingStatus::rejected_by_handler},
      {"org.bluez.Error.AuthenticationCanceled", PairingStatus::pairing_canceled},
      {"org.bluez.Error.AuthenticationTimeout", PairingStatus::authentication_timeout},
      {"org.bluez.Error.ConnectionAttemptFailed", PairingStatus::connection_rejected},
      {"org.bluez.Error.InProgress", PairingStatus::operation_already_in_progress},
  };
  for (const auto& r : kRows)
    if (text.find(r.name) != std::string::npos) return r.status;
  return PairingStatus::failed;
}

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

std::optional<std::string> str_prop(const Tree& t, const std::string& path, const char* iface, const char* name) {
  auto o = t.find(path);
  if (o == t.end()) return std::nullopt;
  auto i = o->second.find(iface);
  if (i == o->second.end()) return std::nullopt;
  auto p = i->second.find(name);
  if (p == i->second.end() || !p->second) return std::nullopt;
  if (!g_variant_is_of_type(p->second.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(p->second.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::nullopt;
  return std::string(g_variant_get_string(p->second.get(), nullptr));
}

bool bool_value(const Var& v) { return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v.get()); }

Bytes bytes_of(GVariant* v) {
  Bytes out;
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) return out;
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
  out.assign(data, data + n);
  return out;
}

std::vector<std::string> uuids_of(GVariant* v) {
  std::vector<std::string> out;
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.push_back(lower(s));
  return out;
}

// A signal subscription that ends with the object.
class Watch {
 public:
  virtual ~Watch() = default;
};

// Calls `fn(changed properties)` for every PropertiesChanged of `iface` on `path`.
class PropertyWatch : public Watch {
 public:
  PropertyWatch(std::shared_ptr<Bus> bus, const std::string& path, const char* iface,
                std::function<void(GVariant* changed)> fn)
      : bus_(std::move(bus)), handler_(std::make_shared<Bus::Handler>()) {
    handler_->fn = [fn = std::move(fn)](const std::string&, GVariant* params) {
      GVariant* changed = nullptr;
      g_variant_get(params, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
      fn(changed);
      g_variant_unref(changed);
    };
    id_ = bus_->subscribe(kProps, "PropertiesChanged", path.c_str(), iface, handler_);
  }
  ~PropertyWatch() override { bus_->unsubscribe(id_, handler_); }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Bus::Handler> handler_;
  guint id_ = 0;
};

// Calls `fn()` when the object at `path` loses `iface` (InterfacesRemoved).
class RemovalWatch : public Watch {
 public:
  RemovalWatch(std::shared_ptr<Bus> bus, const std::string& path, const char* iface, std::function<void()> fn)
      : bus_(std::move(bus)), handler_(std::make_shared<Bus::Handler>()) {
    handler_->fn = [path, iface = std::string(iface), fn = std::move(fn)](const std::string&, GVariant* params) {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) return;
      const gchar* removed = nullptr;
      GVariantIter* ifaces = nullptr;
      g_variant_get(params, "(&oas)", &removed, &ifaces);
      bool hit = false;
      const gchar* name = nullptr;
      while (g_variant_iter_next(ifaces, "&s", &name)) hit = hit || iface == name;
      g_variant_iter_free(ifaces);
      if (hit && path == removed) fn();
    };
    id_ = bus_->subscribe("org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr, nullptr, handler_);
  }
  ~RemovalWatch() override { bus_->unsubscribe(id_, handler_); }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Bus::Handler> handler_;
  guint id_ = 0;
};

// Several watches registered and removed as one.
class WatchGroup : public Watch {
 public:
  void add(std::unique_ptr<Watch> w) { watches_.push_back(std::move(w)); }

 private:
  std::vector<std::unique_ptr<Watch>> watches_;
};

class Registry {
 public:
  Token add(std::unique_ptr<Watch> w) {
    std::lock_guard lock(m_);
    Token t = next_++;
    watches_[t] = std::move(w);
    return t;
  }
  Result<void> remove(Token t) {
    std::unique_ptr<Watch> w;
    {
      std::lock_guard lock(m_);
      auto it = watches_.find(t);
      if (it == watches_.end()) return std::unexpected(std::string("no such registration"));
      w = std::move(it->second);
      watches_.erase(it);
    }
    return {};
  }

 private:
  std::mutex m_;
  Token next_ = 1;
  std::map<Token, std::unique_ptr<Watch>> watches_;
};

class BluezCharacteristic : public GattCharacteristic {
 public:
  BluezCharacteristic(std::shared_ptr<Bus> bus, std::string path, std::string uuid)
      : bus_(std::move(bus)), path_(std::move(path)), uuid_(std::move(uuid)) {}
  std::string uuid() const override { return uuid_; }

  Op<ReadResult> read_value(CacheMode) override {
    return run_async<ReadResult>([bus = bus_, path = path_](GCancellable* c) -> Result<ReadResult> {
      auto r = bus->call(path, kChar, "ReadValue", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         "(ay)", kSlowMs, c);
      if (!r) {
        if (auto s = gatt_status_of(r.error())) return ReadResult{*s, {}};
        return std::unexpected(r.error());
      }
      GVariant* value = g_variant_get_child_value(r->get(), 0);
      ReadResult out{GattStatus::success, bytes_of(value)};
      g_variant_unref(value);
      return out;
    });
  }

  Op<GattStatus> subscribe_notifications() override {
    return run_async<GattStatus>([bus = bus_, path = path_](GCancellable* c) -> Result<GattStatus> {
      auto r = bus->call(path, kChar, "StartNotify", nullptr, nullptr, kSlowMs, c);
      if (r) return GattStatus::success;
      if (auto s = gatt_status_of(r.error())) return *s;
      return std::unexpected(r.error());
    });
  }

  Op<GattStatus> write_with_response(Bytes value) override {
    return run_async<GattStatus>([bus = bus_, path = path_, value = std::move(value)](GCancellable* c) -> Result<GattStatus> {
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&opts, "{sv}", "type", g_variant_new_string("request"));
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
      auto r = bus->call(path, kChar, "WriteValue", g_variant_new("(@aya{sv})", bytes, &opts), nullptr, kSlowMs, c);
      if (r) return GattStatus::success;
      if (auto s = gatt_status_of(r.error())) return *s;
      return std::unexpected(r.error());
    });
  }

  Result<Token> add_value_changed(std::function<void(Result<Bytes>)> handler) override {
    if (!bus_->conn()) return std::unexpected(bus_->connect_error());
    return registry_.add(std::make_unique<PropertyWatch>(bus_, path_, kChar, [handler](GVariant* changed) {
      GVariant* v = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
      if (!v) return;
      handler(bytes_of(v));
      g_variant_unref(v);
    }));
  }
  Result<void> remove_value_changed(Token token) override { return registry_.remove(token); }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_, uuid_;
  Registry registry_;
};

class BluezService : public GattService {
 public:
  BluezService(std::shared_ptr<Bus> bus, std::string path, std::string uuid)
      : bus_(std::move(bus)), path_(std::move(path)), uuid_(std::move(uuid)) {}
  Result<std::string> uuid() const override { return uuid_; }
  Op<CharacteristicsResult> characteristics_for_uuid(std::string uuid, CacheMode) override {
    return run_async<CharacteristicsResult>([bus = bus_, path = path_, uuid = lower(uuid)](GCancellable*) -> Result<CharacteristicsResult> {
      auto tree = bus->objects();
      if (!tree) return std::unexpected(tree.error());
      CharacteristicsResult r;
      for (const auto& [p, ifaces] : *tree) {
        if (!ifaces.contains(kChar)) continue;
        if (str_prop(*tree, p, kChar, "Service") != path) continue;
        auto u = str_prop(*tree, p, kChar, "UUID");
        if (u && lower(*u) == uuid) r.characteristics.push_back(std::make_shared<BluezCharacteristic>(bus, p, uuid));
      }
      return r;
    });
  }
  void close() override {}

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_, uuid_;
};

class BluezSession : public GattSession {
 public:
  BluezSession(std::shared_ptr<Bus> bus, std::string device) : bus_(std::move(bus)), device_(std::move(device)) {}
  // The link stays up while nobody disconnects it; giving it up disconnects,
  // so the next session starts from fresh objects.
  Result<void> set_maintain_connection(bool maintain) override {
    if (maintain) return {};
    (void)run_async<bool>([bus = bus_, path = device_](GCancellable*) -> Result<bool> {
      (void)bus->call(path, kDevice, "Disconnect", nullptr, nullptr, kQuickMs);
      return true;
    });
    return {};
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string device_;
};

// The agent that answers BlueZ's pairing questions with the pairing handler.
class Agent {
 public:
  using Handler = std::function<Result<void>(const PairingRequest&)>;

  Agent(std::shared_ptr<Bus> bus, Handler handler) : bus_(std::move(bus)), handler_(std::move(handler)) {
    static std::atomic<int> n{0};
    path_ = "/org/harborlume/pairing_agent_" + std::to_string(++n);
  }
  ~Agent() { unregister(); }

  Result<void> register_as(const char* capability) {
    static const char* kXml =
        "<node><interface name='org.bluez.Agent1'>"
        "<method name='Release'/>"
        "<method name='RequestPinCode'><arg type='o' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='DisplayPinCode'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='RequestPasskey'><arg type='o' direction='in'/><arg type='u' direction='out'/></method>"
        "<method name='DisplayPasskey'><arg type='o' direction='in'/><arg type='u' direction='in'/><arg type='q' direction='in'/></method>"
        "<method name='RequestConfirmation'><arg type='o' direction='in'/><arg type='u' direction='in'/></method>"
        "<method name='RequestAuthorization'><arg type='o' direction='in'/></method>"
        "<method name='AuthorizeService'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='Cancel'/>"
        "</interface></node>";
    GError* err = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
    if (!info) return std::unexpected(error_text(err));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer user) { static_cast<Agent*>(user)->on_method(method, params, inv); },
        nullptr, nullptr, {}};
    bus_->on_loop([&] {
      id_ = g_dbus_connection_register_object(bus_->conn(), path_.c_str(), info->interfaces[0], &vtable, this, nullptr, &err);
    });
    g_dbus_node_info_unref(info);
    if (!id_) return std::unexpected(error_text(err));
    auto r = bus_->call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent",
                        g_variant_new("(os)", path_.c_str(), capability), nullptr, kQuickMs);
    if (!r) return std::unexpected(r.error());
    registered_ = true;
    (void)bus_->call("/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", g_variant_new("(o)", path_.c_str()),
                     nullptr, kQuickMs);
    return {};
  }

  void unregister() {
    if (registered_)
      (void)bus_->call("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", g_variant_new("(o)", path_.c_str()),
                       nullptr, kQuickMs);
    registered_ = false;
    if (id_) g_dbus_connection_unregister_object(bus_->conn(), id_);
    id_ = 0;
  }

 private:
  // Asks the handler; true when it accepted.
  bool ask(std::string pin) {
    bool accepted = false;
    PairingRequest req{std::move(pin), [&accepted]() -> Result<void> {
                         accepted = true;
                         return {};
                       }};
    auto r = handler_ ? handler_(req) : Result<void>{};
    return r && accepted;
  }

  void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    auto reject = [&] { g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Rejected", "Rejected by Harborlume"); };
    if (method == "RequestConfirmation" || method == "DisplayPasskey") {
      guint32 passkey = 0;
      g_variant_get_child(params, 1, "u", &passkey);
      char pin[16];
      std::snprintf(pin, sizeof pin, "%06u", passkey);
      if (ask(pin)) return g_dbus_method_invocation_return_value(inv, nullptr);
      return reject();
    }
    if (method == "DisplayPinCode") {
      const gchar* code = nullptr;
      g_variant_get_child(params, 1, "&s", &code);
      if (ask(code ? code : "")) return g_dbus_method_invocation_return_value(inv, nullptr);
      return reject();
    }
    if (method == "RequestAuthorization") {
      if (ask("")) return g_dbus_method_invocation_return_value(inv, nullptr);
      return reject();
    }
    if (method == "RequestPinCode" || method == "RequestPasskey") return reject();  // nothing to type in here
    g_dbus_method_invocation_return_value(inv, nullptr);                          // Release, Cancel, AuthorizeService
  }

  std::shared_ptr<Bus> bus_;
  Handler handler_;
  std::string path_;
  guint id_ = 0;
  bool registered_ = false;
};

class BluezDevice : public Device {
 public:
  // How a device object answers for its bond and connection: by asking
  // BlueZ, or from what it already knows.
  enum class Known {
    ask,           // the object on the bus
    connected,     // the sender of a change to connected
    disconnected,  // the sender of a change to disconnected, or of the object's removal
    gone,          // BlueZ holds no object for the address: no bond, no link
  };

  BluezDevice(std::shared_ptr<Bus> bus, std::string path, std::uint64_t address, Known known = Known::ask)
      : bus_(std::move(bus)), path_(std::move(path)), address_(address), known_(known) {}

  std::uint64_t address() const override { return address_; }
  Result<std::string> name() const override {
    auto v = bus_->property(path_, kDevice, "Name");
    if (!v) return std::unexpected(v.error());
    if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)) return std::unexpected(std::string("no name"));
    return std::string(g_variant_get_string(v->get(), nullptr));
  }
  Result<bool> is_paired() const override {
    // BlueZ keeps an object for every device it holds a bond with.
    if (known_ == Known::gone) return false;
    auto v = bus_->property(path_, kDevice, "Paired");
    if (!v) return std::unexpected(v.error());
    return bool_value(*v);
  }
  Result<ConnectionStatus> connection_status() const override {
    if (known_ == Known::connected) return ConnectionStatus::connected;
    if (known_ == Known::disconnected || known_ == Known::gone) return ConnectionStatus::disconnected;
    auto v = bus_->property(path_, kDevice, "Connected");
    if (!v) return std::unexpected(v.error());
    return bool_value(*v) ? ConnectionStatus::connected : ConnectionStatus::disconnected;
  }
  Result<Token> add_connection_status_changed(std::function<void(Device&)> handler) override {
    if (!bus_->conn()) return std::unexpected(bus_->connect_error());
    // The sender reports the status the signal carried: asked again, a
    // device that is gone would have nothing to say, and its link would
    // never be seen to drop. The device object's removal (a bond removed,
    // RemoveDevice) drops the link as well.
    auto watches = std::make_unique<WatchGroup>();
    watches->add(std::make_unique<PropertyWatch>(
        bus_, path_, kDevice, [handler, bus = bus_, path = path_, address = address_](GVariant* changed) {
          GVariant* c = g_variant_lookup_value(changed, "Connected", G_VARIANT_TYPE_BOOLEAN);
          if (!c) return;
          bool connected = g_variant_get_boolean(c);
          g_variant_unref(c);
          BluezDevice sender(bus, path, address, connected ? Known::connected : Known::disconnected);
          handler(sender);
        }));
    watches->add(std::make_unique<RemovalWatch>(bus_, path_, kDevice, [handler, bus = bus_, path = path_, address = address_] {
      BluezDevice sender(bus, path, address, Known::disconnected);
      handler(sender);
    }));
    return registry_.add(std::move(watches));
  }
  Result<void> remove_connection_status_changed(Token token) override { return registry_.remove(token); }

  Op<ServicesResult> gatt_services_for_uuid(std::string uuid, CacheMode mode) override {
    return discover(lower(std::move(uuid)), mode);
  }
  Op<ServicesResult> gatt_services(CacheMode mode) override { return discover("", mode); }

  Op<std::shared_ptr<GattSession>> open_gatt_session() override {
    return done_op<std::shared_ptr<GattSession>>(std::make_shared<BluezSession>(bus_, path_));
  }

  Result<Token> add_pairing_requested(std::function<Result<void>(const PairingRequest&)> handler) override {
    std::lock_guard lock(pairing_mutex_);
    pairing_handler_ = std::move(handler);
    return 1;
  }
  Result<void> remove_pairing_requested(Token) override {
    std::lock_guard lock(pairing_mutex_);
    pairing_handler_ = nullptr;
    return {};
  }

  Op<PairingStatus> pair(ProtectionLevel minimum) override {
    Agent::Handler handler;
    {
      std::lock_guard lock(pairing_mutex_);
      handler = pairing_handler_;
    }
    return run_async<PairingStatus>([bus = bus_, path = path_, handler, minimum](GCancellable* c) -> Result<PairingStatus> {
      // A code to compare is what makes the bond authenticated; without one
      // ("just works") the link is only encrypted.
      Agent agent(bus, handler);
      const char* capability =
          minimum == ProtectionLevel::encryption_and_authentication ? "KeyboardDisplay" : "NoInputNoOutput";
      if (auto r = agent.register_as(capability); !r) return std::unexpected("pairing agent: " + r.error());
      auto r = bus->call(path, kDevice, "Pair", nullptr, nullptr, kPairMs, c);
      if (g_cancellable_is_cancelled(c)) (void)bus->call(path, kDevice, "CancelPairing", nullptr, nullptr, kQuickMs);
      if (r) return PairingStatus::paired;
      if (r.error().find("org.bluez.Error.") == std::string::npos) return std::unexpected(r.error());
      return pairing_status_of(r.error());
    });
  }

  Op<bool> unpair() override {
    return run_async<bool>([bus = bus_, path = path_](GCancellable*) -> Result<bool> {
      auto adapter = path.substr(0, path.rfind('/'));
      auto r = bus->call(adapter, kAdapter, "RemoveDevice", g_variant_new("(o)", path.c_str()), nullptr, kQuickMs);
      if (!r) return std::unexpected(r.error());
      return true;
    });
  }

 private:
  // Cached: the services BlueZ holds now. Uncached: connects first when
  // needed and waits until BlueZ has resolved the services.
  Op<ServicesResult> discover(std::string uuid, CacheMode mode) {
    return run_async<ServicesResult>([bus = bus_, path = path_, uuid, mode](GCancellable* c) -> Result<ServicesResult> {
      if (mode == CacheMode::uncached) {
        auto connected = bus->property(path, kDevice, "Connected");
        if (!connected) return std::unexpected(connected.error());
        if (!bool_value(*connected)) {
          auto r = bus->call(path, kDevice, "Connect", nullptr, nullptr, kSlowMs, c);
          if (!r) {
            if (gatt_status_of(r.error())) return ServicesResult{GattStatus::unreachable, {}};
            return std::unexpected(r.error());
          }
        }
        for (;;) {
          auto resolved = bus->property(path, kDevice, "ServicesResolved");
          if (resolved && bool_value(*resolved)) break;
          if (g_cancellable_is_cancelled(c)) return std::unexpected(std::string("cancelled"));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      auto tree = bus->objects();
      if (!tree) return std::unexpected(tree.error());
      ServicesResult r;
      for (const auto& [p, ifaces] : *tree) {
        if (!ifaces.contains(kService) || str_prop(*tree, p, kService, "Device") != path) continue;
        auto u = str_prop(*tree, p, kService, "UUID");
        if (!u) continue;
        if (uuid.empty() || lower(*u) == uuid) r.services.push_back(std::make_shared<BluezService>(bus, p, lower(*u)));
      }
      return r;
    });
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::uint64_t address_;
  Known known_;
  Registry registry_;
  std::mutex pairing_mutex_;
  Agent::Handler pairing_handler_;
};

class BluezWatcher : public AdvertisementWatcher {
 public:
  BluezWatcher(std::shared_ptr<Bus> bus, std::string adapter) : bus_(std::move(bus)), adapter_(std::move(adapter)) {}
  ~BluezWatcher() override { (void)stop(); }

  Result<void> set_active_scanning() override { return {}; }  // BlueZ scans actively for LE discovery
  Result<void> add_service_uuid_filter(std::string uuid) override {
    std::lock_guard lock(m_);
    filter_.push_back(lower(std::move(uuid)));
    return {};
  }
  Result<Token> add_received(std::function<void(const Advertisement&)> handler) override {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
    return 1;
  }
  Result<void> remove_received(Token) override {
    std::lock_guard lock(m_);
    handler_ = nullptr;
    return {};
  }

  Result<void> start() override {
    added_ = std::make_shared<Bus::Handler>();
    added_->fn = [this](const std::string&, GVariant* params) {
      const gchar* path = nullptr;
      GVariant* ifaces = nullptr;
      g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
      GVariant* dev = g_variant_lookup_value(ifaces, kDevice, G_VARIANT_TYPE("a{sv}"));
      if (dev) {
        report(path, dev);
        g_variant_unref(dev);
      }
      g_variant_unref(ifaces);
    };
    changed_ = std::make_shared<Bus::Handler>();
    changed_->fn = [this](const std::string& path, GVariant* params) {
      // A known device advertising again: what it advertises changes.
      GVariant* changed = nullptr;
      g_variant_get(params, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
      bool advertised = false;
      for (const char* key : {"RSSI", "UUIDs", "ServiceData", "ManufacturerData"}) {
        GVariant* v = g_variant_lookup_value(changed, key, nullptr);
        if (v) {
          advertised = true;
          g_variant_unref(v);
        }
      }
      g_variant_unref(changed);
      if (!advertised) return;
      auto tree = bus_->objects();
      if (!tree) return;
      auto o = tree->find(path);
      if (o == tree->end() || !o->second.contains(kDevice)) return;
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      for (auto& [name, value] : o->second.at(kDevice)) g_variant_builder_add(&b, "{sv}", name.c_str(), value.get());
      GVariant* dev = g_variant_ref_sink(g_variant_builder_end(&b));
      report(path, dev);
      g_variant_unref(dev);
    };
    added_id_ = bus_->subscribe("org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr, nullptr, added_);
    changed_id_ = bus_->subscribe(kProps, "PropertiesChanged", nullptr, kDevice, changed_);

    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    {
      std::lock_guard lock(m_);
      GVariantBuilder uuids;
      g_variant_builder_init(&uuids, G_VARIANT_TYPE("as"));
      for (const auto& u : filter_) g_variant_builder_add(&uuids, "s", u.c_str());
      g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
    }
    if (auto r = bus_->call(adapter_, kAdapter, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), nullptr, kQuickMs); !r) {
      (void)stop();
      return std::unexpected(r.error());
    }
    if (auto r = bus_->call(adapter_, kAdapter, "StartDiscovery", nullptr, nullptr, kQuickMs); !r) {
      (void)stop();
      return std::unexpected(r.error());
    }
    started_ = true;
    return {};
  }

  Result<void> stop() override {
    if (added_) bus_->unsubscribe(added_id_, added_);
    if (changed_) bus_->unsubscribe(changed_id_, changed_);
    added_.reset();
    changed_.reset();
    if (!started_) return {};
    started_ = false;
    auto r = bus_->call(adapter_, kAdapter, "StopDiscovery", nullptr, nullptr, kQuickMs);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  void report(const std::string& path, GVariant* dev) {
    if (path.rfind(adapter_ + "/", 0) != 0) return;
    const gchar* addr = nullptr;
    if (!g_variant_lookup(dev, "Address", "&s", &addr) || !addr) return;
    auto address = parse_address(addr);
    if (!address) return;
    Advertisement ad{*address, {}};
    if (GVariant* u = g_variant_lookup_value(dev, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY)) {
      ad.service_uuids = uuids_of(u);
      g_variant_unref(u);
    }
    std::function<void(const Advertisement&)> h;
    {
      std::lock_guard lock(m_);
      // The filter holds here too: BlueZ reports known devices whatever they advertise.
      for (const auto& f : filter_)
        if (std::find(ad.service_uuids.begin(), ad.service_uuids.end(), f) == ad.service_uuids.end()) return;
      h = handler_;
    }
    if (h) h(ad);
  }

  std::shared_ptr<Bus> bus_;
  std::string adapter_;
  std::mutex m_;
  std::vector<std::string> filter_;
  std::function<void(const Advertisement&)> handler_;
  std::shared_ptr<Bus::Handler> added_, changed_;
  guint added_id_ = 0, changed_id_ = 0;
  bool started_ = false;
};

// Which adapter holds the bond with each device the host has seen: BlueZ
// keeps bonds per adapter, and only the adapter that holds one can say it is
// gone. Kept by the adapters' own addresses (stable across hciN numbers and
// replugging) in bluetooth-bonds.json in the local data folder, so that it
// survives a restart with the adapter unplugged.
class BondBook {
 public:
  std::optional<std::string> holder(const std::string& device) {
    std::lock_guard lock(m_);
    load();
    auto it = holders_.find(device);
    if (it == holders_.end()) return std::nullopt;
    return it->second;
  }

  void note(const std::string& device, const std::string& adapter) {
    std::lock_guard lock(m_);
    load();
    auto [it, added] = holders_.try_emplace(device, adapter);
    if (!added && it->second == adapter) return;
    it->second = adapter;
    save();
  }

 private:
  static std::optional<std::filesystem::path> path() {
    auto local = local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "Harborlume" / "bluetooth-bonds.json";
  }

  // Under m_. An unreadable record is an empty one: a lookup miss then stays
  // an error, which keeps the bond.
  void load() {
    if (loaded_) return;
    loaded_ = true;
    auto file = path();
    if (!file) return;
    auto bytes = read_file(*file);
    if (!bytes) return;
    auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!j.is_object()) return;
    for (auto& [device, adapter] : j.items())
      if (adapter.is_string()) holders_[device] = adapter.get<std::string>();
  }

  // Under m_. A record that cannot be written is kept in memory for this run.
  void save() {
    auto file = path();
    if (!file) return;
    if (!make_private_dirs(file->parent_path())) return;
    nlohmann::json j(holders_);
    (void)write_file_atomic(*file, std::string_view(j.dump(2)));
  }

  std::mutex m_;
  bool loaded_ = false;                        // guarded by m_
  std::map<std::string, std::string> holders_;  // device address -> adapter address; guarded by m_
};

BondBook& bond_book() {
  static BondBook* book = new BondBook();  // the lookups' threads may outlive static destruction
  return *book;
}

// The object path of the adapter a device object lies under.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The device object for an address, or why there is none. BlueZ keeps an
// object for every device it holds a bond with, so a bond reads as removed
// only when the adapter that held it is there and holds no object for the
// device; every other miss (that adapter unplugged while another remains, no
// record of which adapter held it, an object at the device's own path that
// names another address, as when BlueZ moved the device to its identity
// address) stays an error, and the bond survives it.
Result<std::shared_ptr<Device>> find_device(const std::shared_ptr<Bus>& bus, std::uint64_t address) {
  auto tree = bus->objects();
  if (!tree) return std::unexpected(tree.error());
  const std::string want = address_text(address);
  for (const auto& [path, ifaces] : *tree) {
    if (!ifaces.contains(kDevice) || str_prop(*tree, path, kDevice, "Address") != want) continue;
    if (auto adapter = str_prop(*tree, parent_of(path), kAdapter, "Address")) bond_book().note(want, *adapter);
    return std::shared_ptr<Device>(std::make_shared<BluezDevice>(bus, path, address));
  }
  const std::string unknown = "no device " + want + " is known";
  auto holder = bond_book().holder(want);
  if (!holder) return std::unexpected(unknown + " (org.bluez.Error.DoesNotExist)");
  std::optional<std::string> adapter;
  for (const auto& [path, ifaces] : *tree)
    if (ifaces.contains(kAdapter) && str_prop(*tree, path, kAdapter, "Address") == *holder) adapter = path;
  if (!adapter)
    return std::unexpected(unknown + ": the Bluetooth adapter " + *holder +
                           " that holds its bond is not present (org.bluez.Error.NotReady)");
  std::string expected = *adapter + "/dev_" + want;
  std::replace(expected.begin(), expected.end(), ':', '_');
  if (auto o = tree->find(expected); o != tree->end() && o->second.contains(kDevice)) {
    auto other = str_prop(*tree, expected, kDevice, "Address").value_or("none");
    return std::unexpected(unknown + ": its object " + expected + " names the address " + other +
                           " (org.bluez.Error.DoesNotExist)");
  }
  // A device that is not paired, as a host that remembers devices gives for
  // a bond removed in its settings.
  return std::shared_ptr<Device>(std::make_shared<BluezDevice>(bus, expected, address, BluezDevice::Known::gone));
}

class BluezHost : public Host {
 public:
  explicit BluezHost(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  Op<std::vector<Radio>> radios() override {
    return run_async<std::vector<Radio>>([bus = bus_](GCancellable*) -> Result<std::vector<Radio>> {
      auto tree = bus->objects();
      if (!tree) return std::unexpected(tree.error());
      std::vector<Radio> out;
      for (const auto& [path, ifaces] : *tree) {
        auto a = ifaces.find(kAdapter);
        if (a == ifaces.end()) continue;
        auto p = a->second.find("Powered");
        bool on = p != a->second.end() && bool_value(p->second);
        out.push_back(Radio{RadioKind::bluetooth, on ? RadioState::on : RadioState::off});
      }
      return out;
    });
  }

  Op<std::shared_ptr<Device>> device_from_address(std::uint64_t address) override {
    return run_async<std::shared_ptr<Device>>(
        [bus = bus_, address](GCancellable*) { return find_device(bus, address); });
  }

  Result<std::shared_ptr<AdvertisementWatcher>> create_watcher() override {
    auto adapter = first_adapter();
    if (!adapter) return std::unexpected(adapter.error());
    return std::make_shared<BluezWatcher>(bus_, *adapter);
  }

  std::optional<std::string> unavailable_reason() override {
    if (!bus_->conn()) return "Bluetooth LE is not available: " + bus_->connect_error() + "; notification mirroring waits for it.";
    auto tree = bus_->objects();
    if (!tree) return "Bluetooth LE is not available: BlueZ does not answer (" + tree.error() + "); notification mirroring waits for it.";
    auto adapter = first_adapter();
    if (!adapter) return "Bluetooth LE is not available: " + adapter.error() + "; notification mirroring waits for one.";
    return std::nullopt;
  }

 private:
  Result<std::string> first_adapter() {
    auto tree = bus_->objects();
    if (!tree) return std::unexpected(tree.error());
    for (const auto& [path, ifaces] : *tree)
      if (ifaces.contains(kAdapter)) return path;
    return std::unexpected(std::string("no Bluetooth controller is present"));
  }
  std::shared_ptr<Bus> bus_;
};

}  // namespace

std::shared_ptr<Host> system_host() {
  static std::shared_ptr<Host> host = std::make_shared<BluezHost>(Bus::get());
  return host;
}

}  // namespace hl::platform::ble
