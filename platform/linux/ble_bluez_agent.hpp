/*
 * Exports an object on the bus connection, makes it known to BlueZ, and turns each incoming method
 * call into one reply. register_as first puts the object on the loop thread and then tells BlueZ
 * its path; unregister undoes this in reverse, and the destructor runs it too. Calls arrive in
 * on_method, which formats the code as text and passes it to ask, where the caller's handler
 * decides. The handler therefore runs on the bus's loop thread, and other signals wait until it
 * returns.
 */
#pragma once

// The pairing agent of the BlueZ layer: an org.bluez.Agent1 object of our own
// that hands each confirmation to the caller's pairing handler. Private to
// platform/linux/ble_bluez*.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "ble_bluez_bus.hpp"

namespace hl::platform::ble::bluez {

// The agent that answers BlueZ's pairing questions with the pairing handler.
class Agent {
 public:
  using Handler = std::function<Result<void>(const PairingRequest&)>;

  Agent(std::shared_ptr<Bus> bus, Handler handler) : bus_(std::move(bus)), handler_(std::move(handler)) {
    // Counted across the process, because one connection takes an interface only once per path:
    // the first agent gets pairing_agent_1, the next pairing_agent_2.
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
    // GDBus delivers an object's calls to the main context that was the thread's default at
    // registration. Registered on the calling thread, they would not reach the bus's loop.
    bus_->on_loop([&] {
      id_ = g_dbus_connection_register_object(bus_->conn(), path_.c_str(), info->interfaces[0], &vtable, this, nullptr, &err);
    });
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(info);
    if (!id_) return std::unexpected(error_text(err));
    // The object must already be exported here, since BlueZ may call the path once it knows it. On
    // failure id_ stays set, so unregister still removes the object.
    auto r = bus_->call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent",
                        g_variant_new("(os)", path_.c_str(), capability), nullptr, kQuickMs);
    if (!r) return std::unexpected(r.error());
    // Set before the default-agent request, whose result is ignored: the agent counts as
    // registered either way.
    registered_ = true;
    (void)bus_->call("/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", g_variant_new("(o)", path_.c_str()),
                     nullptr, kQuickMs);
    return {};
  }

  // BlueZ is told first, while the path still exists. Clearing both fields makes a second call do
  // nothing.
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
    // The callback writes to a local variable, so the handler must call it before returning.
    PairingRequest req{std::move(pin), [&accepted]() -> Result<void> {
                         accepted = true;
                         return {};
                       }};
    auto r = handler_ ? handler_(req) : Result<void>{};
    // A handler that succeeds without calling the callback has not accepted; a missing handler
    // ends as a refusal in the same way.
    return r && accepted;
  }

  void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    auto reject = [&] { g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Rejected", "Rejected by Harborlume"); };
    if (method == "RequestConfirmation" || method == "DisplayPasskey") {
      guint32 passkey = 0;
      // Child 0 is the device's path. GDBus has already checked the argument types against kXml.
      g_variant_get_child(params, 1, "u", &passkey);
      char pin[16];
      // Passkeys are shown with six digits, so 42 becomes "000042".
      std::snprintf(pin, sizeof pin, "%06u", passkey);
      if (ask(pin)) return g_dbus_method_invocation_return_value(inv, nullptr);
      return reject();
    }
    if (method == "DisplayPinCode") {
      const gchar* code = nullptr;
      // "&s" lends a pointer into params; ask takes its own copy.
      g_variant_get_child(params, 1, "&s", &code);
      if (ask(code ? code : "")) return g_dbus_method_invocation_return_value(inv, nullptr);
      return reject();
    }
    if (method == "RequestAuthorization") {
      // There is no code to compare here, so the handler gets an empty pin.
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

}  // namespace hl::platform::ble::bluez
