// Lock and power through logind (org.freedesktop.login1 on the system bus) and
// the screen saver (org.freedesktop.ScreenSaver on the session bus).

#include <unistd.h>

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

// The id of the logind session this process runs in ("c2", "3").
std::expected<std::string, ActionCode> own_session_id(GDBusConnection* bus) {
  Reply path = call(bus, kLogind, kLogindPath, kManager, "GetSessionByPID",
                    g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"));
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

}  // namespace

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

std::expected<ActionRecord, ActionCode> logind_lock() {
  auto bus = gio::system_bus();
  if (!bus) return std::unexpected(ActionCode("no system bus"));
  auto session = own_session_id(bus.get());
  if (!session) return std::unexpected(session.error());
  Reply r = call(bus.get(), kLogind, kLogindPath, kManager, "LockSession", g_variant_new("(s)", session->c_str()),
                 nullptr);
  if (!r.value) return std::unexpected(r.error);
  return "logind LockSession " + *session;
}

std::expected<ActionRecord, ActionCode> screen_saver_lock() {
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

std::expected<ActionRecord, ActionCode> logind_power(std::string_view method) {
  auto bus = gio::system_bus();
  if (!bus) return std::unexpected(ActionCode("no system bus"));
  const std::string name(method);
  if (method == "Hibernate") {
    Reply can = call(bus.get(), kLogind, kLogindPath, kManager, "CanHibernate", nullptr, G_VARIANT_TYPE("(s)"));
    if (!can.value) return std::unexpected(can.error);
    const gchar* answer = nullptr;
    g_variant_get(can.value.get(), "(&s)", &answer);
    const std::string said(answer);
    if (said == "na" || said == "no") return std::unexpected("CanHibernate " + said);
  }
  Reply r = call(bus.get(), kLogind, kLogindPath, kManager, name.c_str(), g_variant_new("(b)", FALSE), nullptr);
  if (!r.value) return std::unexpected(r.error);
  return "logind " + name;
}

}  // namespace hl::platform::pc
