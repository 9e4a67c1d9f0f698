// Bluetooth LE over BlueZ: the org.bluez adapter, device, GATT service and
// characteristic objects on the system bus, and an agent of our own for
// pairing. Slow calls run on a short-lived thread each and complete their
// Operation there; signals (property changes, new devices, agent calls) are
// delivered on one GLib loop thread. Here: the GATT objects, the device, the
// advertisement watcher and the host; the bus connection (ble_bluez_bus),
// the watches (ble_bluez_watches), the agent (ble_bluez_agent) and the bond
// book (ble_bluez_bonds) have files of their own.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble_bluez_agent.hpp"
#include "ble_bluez_bonds.hpp"
#include "ble_bluez_bus.hpp"
#include "ble_bluez_watches.hpp"
#include "platform/ble.hpp"

namespace hl::platform::ble {
namespace {

using namespace bluez;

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
