#pragma once

// Signal subscriptions of the BlueZ layer that end with their object, and the
// registrations a caller holds by token. Private to platform/linux/ble_bluez*.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble_bluez_bus.hpp"

namespace hl::platform::ble::bluez {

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

}  // namespace hl::platform::ble::bluez
