#pragma once

// Owners for the GLib and GIO objects of this host's layers, and the session
// and system buses when this account has them (never started on demand).

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace hl::platform::gio {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};

using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Text = std::unique_ptr<gchar, GFree>;

inline bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// A window system to show a window on.
inline bool desktop_session() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

// A connection of our own to the session bus named by
// DBUS_SESSION_BUS_ADDRESS (never the process-wide one, which ends the
// program when the bus goes away); null without one.
inline Connection session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  Error err(raw);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

// A connection of our own to the system bus named by DBUS_SYSTEM_BUS_ADDRESS,
// else the system's well-known socket; null when it does not answer.
inline Connection system_bus() {
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string address = set != nullptr && *set != '\0' ? set : "unix:path=/run/dbus/system_bus_socket";
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  Error err(raw);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

// The D-Bus error name of a failed call ("org.freedesktop.DBus.Error.AccessDenied"),
// or its message when the error is not a remote one.
inline std::string error_name(const GError* e) {
  if (e == nullptr) return "unknown error";
  if (Text name{g_dbus_error_get_remote_error(e)}) return name.get();
  return e->message;
}

// True when the name has an owner on the bus or can be started by it.
inline bool name_available(GDBusConnection* bus, const char* name) {
  GError* raw = nullptr;
  Variant owned(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
  Error e1(raw);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  raw = nullptr;
  Variant names(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
  Error e2(raw);
  if (!names) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  const gchar* n = nullptr;
  bool found = false;
  while (g_variant_iter_next(iter, "&s", &n))
    if (std::string(n) == name) found = true;
  g_variant_iter_free(iter);
  return found;
}

}  // namespace hl::platform::gio
