/*
 * Translates between BlueZ's D-Bus values and the layer's own types. Failures travel as text:
 * error_text puts the error's name in parentheses after the message, and gatt_status_of and
 * pairing_status_of later search that text for known names, so its form must keep the full name.
 * The property readers check a value's type before reading it and give an empty result, false or
 * none when it does not fit.
 */
#include "ble_bluez_bus.hpp"

#include <cstdio>

namespace hl::platform::ble::bluez {

std::string error_text(GError* e) {
  if (!e) return "unknown error";
  std::string code;
  if (gchar* remote = g_dbus_error_get_remote_error(e)) {
    code = remote;
    g_free(remote);
    // Takes the name out of the message, so that it appears once:
    // "GDBus.Error:org.bluez.Error.Failed: Busy" becomes "Busy (org.bluez.Error.Failed)".
    g_dbus_error_strip_remote_error(e);
  } else {
    // A failure raised locally has no D-Bus name; its domain and number stand in, as in
    // "g-io-error-quark.24" for a time-out.
    code = std::string(g_quark_to_string(e->domain)) + "." + std::to_string(e->code);
  }
  std::string text = e->message ? e->message : "";
  g_error_free(e);
  return text.empty() ? "(" + code + ")" : text + " (" + code + ")";
}

// Highest byte first, from the low 48 bits: 0xAABBCCDDEEFF gives "AA:BB:CC:DD:EE:FF". Bits above
// those are dropped.
std::string address_text(std::uint64_t a) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return buf;
}

// The inverse of address_text, taking either letter case. Fewer than six bytes give none; text
// after the sixth is not looked at.
std::optional<std::uint64_t> parse_address(const std::string& s) {
  unsigned b[6];
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return std::nullopt;
  std::uint64_t a = 0;
  // The shift binds tighter than the or: 01 then 02 gives 0x0102.
  for (unsigned x : b) a = a << 8 | x;
  return a;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

std::optional<GattStatus> gatt_status_of(const std::string& text) {
  // "ATT error" is looked for in the message itself, since it can come under a general name such
  // as org.bluez.Error.Failed.
  if (text.find("ATT error") != std::string::npos || text.find("org.bluez.Error.InvalidValueLength") != std::string::npos ||
      text.find("org.bluez.Error.InvalidOffset") != std::string::npos)
    return GattStatus::protocol_error;
  if (text.find("org.bluez.Error.NotPermitted") != std::string::npos ||
      text.find("org.bluez.Error.NotAuthorized") != std::string::npos ||
      text.find("org.bluez.Error.NotSupported") != std::string::npos)
    return GattStatus::access_denied;
  // Must stay last: this prefix also matches the names tested above.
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
  // No name in the table is part of another, so the order of rows does not matter.
  for (const auto& r : kRows)
    if (text.find(r.name) != std::string::npos) return r.status;
  return PairingStatus::failed;
}

std::optional<std::string> str_prop(const Tree& t, const std::string& path, const char* iface, const char* name) {
  auto o = t.find(path);
  if (o == t.end()) return std::nullopt;
  auto i = o->second.find(iface);
  if (i == o->second.end()) return std::nullopt;
  auto p = i->second.find(name);
  if (p == i->second.end() || !p->second) return std::nullopt;
  // g_variant_get_string may be called only on string-like types. Object paths are let through as
  // well as plain strings.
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
  // The array belongs to the variant, so the bytes are copied out.
  out.assign(data, data + n);
  return out;
}

// UUIDs come back in lower case, the form uuid16 produces, so the two can be compared directly.
std::vector<std::string> uuids_of(GVariant* v) {
  std::vector<std::string> out;
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.push_back(lower(s));
  return out;
}

}  // namespace hl::platform::ble::bluez
