/*
 * Answers questions about the network by reading NetworkManager's properties over the system bus.
 * Both entry points connect first, then read one property per blocking call, following object
 * paths from the manager to a device and its active connection. The helpers check a value's type
 * before reading it and turn a failed call into an empty result, so callers see "not known" and no
 * error text.
 */
#include "platform/network_info.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "gio_util.hpp"

namespace hl::platform {
namespace {

// Serves both as the bus name the calls go to and as the interface of the manager object.
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
// NetworkManager answers at once or not at all; never let a query hang.
constexpr int kCallTimeoutMs = 2000;

using gio::Connection;
using gio::ErrorFree;
using gio::Variant;

Connection system_bus() {
  GError* raw = nullptr;
  // Gives null on failure, which both callers test for. The error is freed unread.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> err(raw);
  return Connection(c);
}

// Properties.Get(interface, name) on object `path`; the unboxed value or null.
Variant get_property(GDBusConnection* bus, const std::string& path, const char* iface, const char* name) {
  GError* raw = nullptr;
  // The "(v)" reply type makes a reply of another shape fail here, so the unpacking below can rely
  // on it.
  GVariant* reply = g_dbus_connection_call_sync(bus, kNm, path.c_str(), kProps, "Get", g_variant_new("(ss)", iface, name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> err(raw);
  if (reply == nullptr) return nullptr;
  Variant owned(reply);
  GVariant* inner = nullptr;
  // Takes a reference of its own, so the value outlives the reply that held it.
  g_variant_get(reply, "(v)", &inner);
  return Variant(inner);
}

std::optional<std::string> string_property(GDBusConnection* bus, const std::string& path, const char* iface,
                                           const char* name) {
  Variant v = get_property(bus, path, iface, name);
  // Object paths are accepted as well as strings, because PrimaryConnection and ActiveConnection
  // are paths while Interface and Id are strings.
  if (!v || (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) &&
             !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)))
    return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<std::uint32_t> u32_property(GDBusConnection* bus, const std::string& path, const char* iface,
                                          const char* name) {
  Variant v = get_property(bus, path, iface, name);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v.get());
}

std::vector<std::string> object_paths(GDBusConnection* bus, const std::string& path, const char* iface,
                                      const char* name) {
  // Stays empty both when the list is empty and when the call failed.
  std::vector<std::string> out;
  Variant v = get_property(bus, path, iface, name);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("ao"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v.get());
  // "&o" lends a pointer into the variant, so each path is copied and none is freed.
  const gchar* p = nullptr;
  while (g_variant_iter_next(&it, "&o", &p)) out.emplace_back(p);
  return out;
}

}  // namespace

std::optional<ConnectionCost> internet_connection_cost() {
  Connection bus = system_bus();
  if (!bus) return std::nullopt;
  auto primary = string_property(bus.get(), kNmPath, kNm, "PrimaryConnection");
  // NetworkManager writes "/" for "no object": there is no primary connection.
  if (!primary || *primary == "/") return std::nullopt;
  // NMMetered: 0 unknown, 1 yes, 2 no, 3 guessed yes, 4 guessed no.
  auto metered = u32_property(bus.get(), kNmPath, kNm, "Metered");
  if (!metered) return std::nullopt;
  ConnectionCost cost;
  // A guess counts like a sure answer, so 3 gives true and 4 false. Unknown (0) also gives false.
  cost.fixed_or_variable = *metered == 1 || *metered == 3;
  return cost;
}

std::optional<AdapterNetwork> network_for_adapter(const std::string& adapter_id) {
  Connection bus = system_bus();
  if (!bus) return std::nullopt;
  for (const auto& device : object_paths(bus.get(), kNmPath, kNm, "Devices")) {
    auto iface = string_property(bus.get(), device, "org.freedesktop.NetworkManager.Device", "Interface");
    // adapter_id is compared with the interface name, such as "eth0".
    if (!iface || *iface != adapter_id) continue;
    auto active = string_property(bus.get(), device, "org.freedesktop.NetworkManager.Device", "ActiveConnection");
    // The adapter was found but has no connection, so the search ends here.
    if (!active || *active == "/") return std::nullopt;
    AdapterNetwork net;
    // If the Id can't be read, the adapter still gets a result.
    net.name = string_property(bus.get(), *active, "org.freedesktop.NetworkManager.Connection.Active", "Id");
    // NetworkManager keeps no public/private category of its own.
    return net;
  }
  return std::nullopt;
}

}  // namespace hl::platform
