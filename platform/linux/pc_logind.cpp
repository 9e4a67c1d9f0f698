// Lock and power through logind (org.freedesktop.login1 on the system bus) and
// the screen saver (org.freedesktop.ScreenSaver on the session bus).

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "gio_util.hpp"
#include "pc_actions.hpp"

namespace hl::platform::pc {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
// A lock or a power request answers at once; logind may ask polkit first,
// which a non-interactive call does not wait for a person on.
constexpr int kCallMs = 5000;

struct Reply {
  gio::Variant value;
  std::string error;  // the D-Bus error name when the call failed
};

Reply call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
           GVariant* args, const GVariantType* reply_type) {
  GError* raw = nullptr;
  gio::Variant v(g_dbus_connection_call_sync(bus, name, path, interface, method, args, reply_type,
                                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &raw));
  gio::Error err(raw);
  if (!v) return {nullptr, gio::error_name(err.get())};
  return {std::move(v), {}};
}

// The session a user's programs are shown in when they run outside any
// session (a desktop starts them under the user's service manager): the
// user's display session.
std::expected<std::string, ActionCode> display_session_id(GDBusConnection* bus, const ActionCode& why_not_own) {
  Reply user = call(bus, kLogind, kLogindPath, kManager, "GetUser", g_variant_new("(u)", static_cast<guint32>(::getuid())),
                    G_VARIANT_TYPE("(o)"));
  if (!user.value) return std::unexpected(why_not_own);
  const gchar* object = nullptr;
  g_variant_get(user.value.get(), "(&o)", &object);
  Reply display = call(bus, kLogind, object, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"), G_VARIANT_TYPE("(v)"));
  if (!display.value) return std::unexpected(why_not_own);
  GVariant* raw = nullptr;
  g_variant_get(display.value.get(), "(v)", &raw);
  gio::Variant inner(raw);
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE("(so)"))) return std::unexpected(why_not_own);
  const gchar* id = nullptr;
  const gchar* path = nullptr;
  g_variant_get(inner.get(), "(&s&o)", &id, &path);
  if (id == nullptr || *id == '\0') return std::unexpected(why_not_own);
  return std::string(id);
}

// The id of the logind session this process runs in ("c2", "3"), else the
// user's display session.
std::expected<std::string, ActionCode> own_session_id(GDBusConnection* bus) {
  Reply path = call(bus, kLogind, kLogindPath, kManager, "GetSessionByPID",
                    g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"));
  if (!path.value && path.error == "org.freedesktop.login1.NoSessionForPID") return display_session_id(bus, path.error);
  if (!path.value) return std::unexpected(path.error);
  const gchar* object = nullptr;
  g_variant_get(path.value.get(), "(&o)", &object);
  Reply id = call(bus, kLogind, object, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.freedesktop.login1.Session", "Id"), G_VARIANT_TYPE("(v)"));
  if (!id.value) return std::unexpected(id.error);
  gio::Variant inner(nullptr);
  GVariant* raw = nullptr;
  g_variant_get(id.value.get(), "(v)", &raw);
  inner.reset(raw);
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING)) return std::unexpected(ActionCode("no session id"));
  return std::string(g_variant_get_string(inner.get(), nullptr));
}

// The system bus connection and this process's session id, kept between
// locks: a lock is one call on an open connection, not a handshake and two
// look-ups first. Kept per bus address; a closed connection is made again.
struct SystemBusCache {
  std::mutex lock;
  std::string address;        // guarded by lock
  gio::Connection bus;        // guarded by lock
  std::string session_id;     // guarded by lock; empty until found
};
SystemBusCache& cache() {
  static SystemBusCache c;
  return c;
}

std::string system_bus_address() {
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return set != nullptr && *set != '\0' ? set : "";
}

// A reference to the kept connection (made when missing or closed), and the
// kept session id.
gio::Connection kept_system_bus(std::string* session_id) {
  SystemBusCache& c = cache();
  std::lock_guard lock(c.lock);
  const std::string address = system_bus_address();
  if (c.address != address || !c.bus || g_dbus_connection_is_closed(c.bus.get())) {
    c.bus = gio::system_bus();
    c.address = address;
    c.session_id.clear();
  }
  if (session_id) *session_id = c.session_id;
  return c.bus ? gio::Connection(G_DBUS_CONNECTION(g_object_ref(c.bus.get()))) : nullptr;
}

void keep_session_id(const std::string& id) {
  std::lock_guard lock(cache().lock);
  cache().session_id = id;
}

}  // namespace

void close_kept_system_bus() {
  SystemBusCache& c = cache();
  std::lock_guard lock(c.lock);
  if (c.bus) g_dbus_connection_close_sync(c.bus.get(), nullptr, nullptr);
  c.bus.reset();
  c.address.clear();
  c.session_id.clear();
}

std::string logind_missing() {
  auto bus = gio::system_bus();
  if (!bus) return "no system bus";
  if (!gio::name_available(bus.get(), kLogind)) return "no logind";
  return {};
}

bool screen_saver_available() {
  auto bus = gio::session_bus();
  return bus && gio::name_available(bus.get(), kScreenSaver);
}

namespace {

// LockSession on the kept connection.
std::expected<ActionRecord, ActionCode> logind_lock_session() {
  std::string kept;
  auto bus = kept_system_bus(&kept);
  if (!bus) return std::unexpected(ActionCode("no system bus"));
  std::expected<std::string, ActionCode> session = kept;
  if (kept.empty()) session = own_session_id(bus.get());
  if (!session) return std::unexpected(session.error());
  Reply r = call(bus.get(), kLogind, kLogindPath, kManager, "LockSession", g_variant_new("(s)", session->c_str()),
                 nullptr);
  // A refused lock looks the session up again next time (it may have ended).
  keep_session_id(r.value ? *session : std::string());
  if (!r.value) return std::unexpected(r.error);
  return "logind LockSession " + *session;
}

// The screen saver's refusal says more than logind's, unless it is not there.
bool not_there(const ActionCode& code) {
  return code == "no session bus" || code == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         code == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Asks logind "CanPowerOff", "CanReboot", "CanSuspend" or "CanHibernate".
std::expected<void, ActionCode> logind_can(std::string_view question) {
  auto bus = kept_system_bus(nullptr);
  if (!bus) return std::unexpected(ActionCode("no system bus"));
  const std::string method(question);
  Reply can = call(bus.get(), kLogind, kLogindPath, kManager, method.c_str(), nullptr, G_VARIANT_TYPE("(s)"));
  if (!can.value) {
    if (can.error == "org.freedesktop.DBus.Error.ServiceUnknown" || can.error == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return std::unexpected(ActionCode("no logind"));
    // The kept connection to a bus that went away: the bus is not there.
    if (g_dbus_connection_is_closed(bus.get())) return std::unexpected(ActionCode("no system bus"));
    return std::unexpected(can.error);
  }
  const gchar* answer = nullptr;
  g_variant_get(can.value.get(), "(&s)", &answer);
  const std::string said(answer);
  // "yes", and "challenge" (polkit asks first), may go ahead.
  if (said == "na" || said == "no") return std::unexpected(method + " " + said);
  return {};
}

std::string_view power_method(PowerStep step) {
  switch (step) {
    case PowerStep::power_off: return "PowerOff";
    case PowerStep::reboot: return "Reboot";
    case PowerStep::suspend: return "Suspend";
    case PowerStep::hibernate: return "Hibernate";
  }
  return "PowerOff";
}

}  // namespace

std::expected<ActionRecord, ActionCode> LogindLock::lock() {
  auto locked = logind_lock_session();
  if (locked) return locked;
  // logind refused, or has no session for this process (started outside the
  // login session): the desktop's screen saver locks the same screen.
  auto saver = ScreenSaverLock().lock();
  if (saver) return *saver + " (logind: " + locked.error() + ")";
  return std::unexpected(not_there(saver.error()) ? locked.error() : saver.error());
}

std::expected<ActionRecord, ActionCode> ScreenSaverLock::lock() {
  auto bus = gio::session_bus();
  if (!bus) return std::unexpected(ActionCode("no session bus"));
  // Desktops serve the interface at the standard path, some at the older
  // short one only.
  Reply r = call(bus.get(), kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver, "Lock", nullptr, nullptr);
  if (!r.value && r.error != "org.freedesktop.DBus.Error.AccessDenied")
    r = call(bus.get(), kScreenSaver, "/ScreenSaver", kScreenSaver, "Lock", nullptr, nullptr);
  if (!r.value) return std::unexpected(r.error);
  return ActionRecord("the screen saver's Lock");
}

std::expected<void, ActionCode> LogindPower::possible(PowerStep step) {
  switch (step) {
    case PowerStep::power_off: return logind_can("CanPowerOff");
    case PowerStep::reboot: return logind_can("CanReboot");
    case PowerStep::suspend: return logind_can("CanSuspend");
    case PowerStep::hibernate: return logind_can("CanHibernate");
  }
  return {};
}

std::expected<ActionRecord, ActionCode> LogindPower::act(PowerStep step) {
  auto bus = kept_system_bus(nullptr);
  if (!bus) return std::unexpected(ActionCode("no system bus"));
  const std::string name(power_method(step));
  if (step == PowerStep::hibernate) {
    if (auto can = logind_can("CanHibernate"); !can) return std::unexpected(can.error());
  }
  Reply r = call(bus.get(), kLogind, kLogindPath, kManager, name.c_str(), g_variant_new("(b)", FALSE), nullptr);
  if (!r.value) return std::unexpected(r.error);
  return "logind " + name;
}

}  // namespace hl::platform::pc
