/*
 * Plays an iPhone in memory behind the ble interfaces, so the code above them can run without a
 * radio. Host, watcher, device, service and characteristic objects are thin views made on request;
 * nearly all state sits in the one SimPhone they share, guarded by its mutex. Operations are
 * complete when they return, with results chosen by the phone's fields, which a test sets. Events
 * go the other way: handlers registered through the views are stored in the phone and called by
 * its fire methods. Handlers run with the mutex released, because they may call back into the same
 * phone.
 */
#include "ancs/testing/sim_phone.hpp"

#include "ancs/protocol.hpp"

namespace hl::ancs::testing {
namespace {

using ble::CacheMode;
using ble::GattStatus;

// Handlers are kept in the phone under the UUID, not in this object. Two lookups of the same
// characteristic give two objects, yet a value reaches the handlers added through either one.
class SimCharacteristic : public ble::GattCharacteristic {
 public:
  SimCharacteristic(std::shared_ptr<SimPhone> p, std::string uuid) : p_(std::move(p)), uuid_(std::move(uuid)) {}
  std::string uuid() const override { return uuid_; }

  ble::Op<ble::ReadResult> read_value(CacheMode) override {
    std::lock_guard lock(p_->mutex);
    if (!p_->in_reach) return ble::done_op<ble::ReadResult>(ble::ReadResult{GattStatus::unreachable, {}});
    if (uuid_ == ble::uuid16(kCurrentTimeChar)) {
      // Reading the current time has a side effect: from now on a phone with ancs_hidden set lists
      // its ANCS service.
      p_->nudged = true;
      return ble::done_op<ble::ReadResult>(ble::ReadResult{GattStatus::success, {0xE8, 0x07, 1, 1, 0, 0, 0, 1, 0, 0}});
    }
    if (uuid_ == ble::uuid16(kBatteryLevelChar))
      return ble::done_op<ble::ReadResult>(ble::ReadResult{GattStatus::success, {p_->battery}});
    // Any other characteristic refuses reads; the ANCS ones work through notifications and writes.
    return ble::done_op<ble::ReadResult>(ble::ReadResult{GattStatus::access_denied, {}});
  }

  // Only reports a status; no subscription is recorded. Values reach whatever handlers are
  // registered, whether or not this was called or succeeded.
  ble::Op<GattStatus> subscribe_notifications() override {
    std::lock_guard lock(p_->mutex);
    // Counts down to success: with ds_subscribe_failures at 2, the first two attempts are
    // unreachable and the third succeeds.
    if (uuid_ == kDataSource && p_->ds_subscribe_failures > 0) {
      --p_->ds_subscribe_failures;
      return ble::done_op<GattStatus>(GattStatus::unreachable);
    }
    if (uuid_ == ble::uuid16(kBatteryLevelChar) && p_->battery_notify_refused)
      return ble::done_op<GattStatus>(GattStatus::access_denied);
    return ble::done_op<GattStatus>(GattStatus::success);
  }

  ble::Op<GattStatus> write_with_response(Bytes value) override {
    GattStatus status;
    {
      std::lock_guard lock(p_->mutex);
      if (uuid_ != kControlPoint) return ble::done_op<GattStatus>(GattStatus::access_denied);
      // Recorded before the status is chosen, so a test also sees the writes that were refused or
      // made out of reach.
      p_->control_point_writes.push_back(value);
      status = p_->in_reach ? p_->control_point_status : GattStatus::unreachable;
    }
    auto op = ble::done_op<GattStatus>(status);
    // Called after the lock's scope, since on_control_point takes the same non-recursive mutex.
    // The Data Source handlers run inside this call, so the caller may have the whole reply before
    // it sees the write's status.
    if (status == GattStatus::success) p_->on_control_point(value);
    return op;
  }

  ble::Result<ble::Token> add_value_changed(std::function<void(ble::Result<Bytes>)> handler) override {
    std::lock_guard lock(p_->mutex);
    // One counter serves value, connection and pairing handlers, so a token is not reused among
    // them.
    auto t = p_->next_token++;
    p_->value_handlers[uuid_][t] = std::move(handler);
    return t;
  }
  ble::Result<void> remove_value_changed(ble::Token token) override {
    std::lock_guard lock(p_->mutex);
    p_->value_handlers[uuid_].erase(token);
    return {};
  }

 private:
  std::shared_ptr<SimPhone> p_;
  std::string uuid_;
};

class SimService : public ble::GattService {
 public:
  SimService(std::shared_ptr<SimPhone> p, std::string uuid, std::vector<std::string> chars)
      : p_(std::move(p)), uuid_(std::move(uuid)), chars_(std::move(chars)) {}
  ble::Result<std::string> uuid() const override { return uuid_; }
  ble::Op<ble::CharacteristicsResult> characteristics_for_uuid(std::string uuid, CacheMode) override {
    ble::CharacteristicsResult r;
    for (const auto& c : chars_)
      if (c == uuid) r.characteristics.push_back(std::make_shared<SimCharacteristic>(p_, c));
    return ble::done_op<ble::CharacteristicsResult>(std::move(r));
  }
  void close() override {}

 private:
  std::shared_ptr<SimPhone> p_;
  std::string uuid_;
  std::vector<std::string> chars_;
};

class SimSession : public ble::GattSession {
 public:
  ble::Result<void> set_maintain_connection(bool) override { return {}; }
};

// Several devices may stand for the same phone: the bond, the link and the handlers belong to the
// phone, so a change made through one shows in the others.
class SimDevice : public ble::Device {
 public:
  explicit SimDevice(std::shared_ptr<SimPhone> p) : p_(std::move(p)) {}
  // Read without the mutex, so the address must not be changed while another thread uses the
  // phone.
  std::uint64_t address() const override { return p_->address; }
  ble::Result<std::string> name() const override {
    std::lock_guard lock(p_->mutex);
    if (!p_->name) return std::unexpected(std::string("no name (sim)"));
    return *p_->name;
  }
  ble::Result<bool> is_paired() const override {
    std::lock_guard lock(p_->mutex);
    return p_->paired;
  }
  ble::Result<ble::ConnectionStatus> connection_status() const override {
    std::lock_guard lock(p_->mutex);
    return p_->in_reach ? ble::ConnectionStatus::connected : ble::ConnectionStatus::disconnected;
  }
  ble::Result<ble::Token> add_connection_status_changed(std::function<void(ble::Device&)> handler) override {
    std::lock_guard lock(p_->mutex);
    auto t = p_->next_token++;
    p_->connection_handlers[t] = std::move(handler);
    return t;
  }
  ble::Result<void> remove_connection_status_changed(ble::Token token) override {
    std::lock_guard lock(p_->mutex);
    p_->connection_handlers.erase(token);
    return {};
  }

  ble::Op<ble::ServicesResult> gatt_services_for_uuid(std::string uuid, CacheMode mode) override {
    std::lock_guard lock(p_->mutex);
    ble::ServicesResult r;
    if (!p_->in_reach) return ble::done_op<ble::ServicesResult>(ble::ServicesResult{GattStatus::unreachable, {}});
    for (auto& s : services(mode))
      if (*s->uuid() == uuid) r.services.push_back(s);
    // Counts the lookups that found the ANCS service, which is how a test sees connection
    // attempts; lookups made while it is hidden do not count.
    if (uuid == kAncsService && !r.services.empty()) ++p_->connects;
    return ble::done_op<ble::ServicesResult>(std::move(r));
  }
  // Does not look at in_reach, unlike the lookup by UUID: the status is success even after
  // drop_link.
  ble::Op<ble::ServicesResult> gatt_services(CacheMode mode) override {
    std::lock_guard lock(p_->mutex);
    return ble::done_op<ble::ServicesResult>(ble::ServicesResult{GattStatus::success, services(mode)});
  }
  ble::Op<std::shared_ptr<ble::GattSession>> open_gatt_session() override {
    return ble::done_op<std::shared_ptr<ble::GattSession>>(std::make_shared<SimSession>());
  }

  ble::Result<ble::Token> add_pairing_requested(std::function<ble::Result<void>(const ble::PairingRequest&)> h) override {
    std::lock_guard lock(p_->mutex);
    auto t = p_->next_token++;
    p_->pairing_handlers[t] = std::move(h);
    return t;
  }
  ble::Result<void> remove_pairing_requested(ble::Token token) override {
    std::lock_guard lock(p_->mutex);
    p_->pairing_handlers.erase(token);
    return {};
  }
  // The protection level selects which preset result applies and whether the handlers get the PIN;
  // encryption alone passes them an empty one. Acceptance does not itself make pairing succeed: it
  // only lets the preset result stand.
  ble::Op<ble::PairingStatus> pair(ble::ProtectionLevel level) override {
    ble::PairingStatus result;
    std::vector<std::function<ble::Result<void>(const ble::PairingRequest&)>> handlers;
    std::string pin;
    {
      std::lock_guard lock(p_->mutex);
      result = level == ble::ProtectionLevel::encryption_and_authentication ? p_->authenticated_result
                                                                            : p_->encryption_result;
      // Copied so that the handlers run without the mutex and may call the device or remove
      // themselves.
      for (auto& [t, h] : p_->pairing_handlers) handlers.push_back(h);
      pin = level == ble::ProtectionLevel::encryption_and_authentication ? p_->pin : "";
    }
    bool accepted = false;
    for (auto& h : handlers) {
      // The accept callback refers to a local variable, so it is valid only until pair returns,
      // and it counts only if called before the handlers have finished.
      auto r = h(ble::PairingRequest{pin, [&accepted]() -> ble::Result<void> {
                                       accepted = true;
                                       return {};
                                     }});
      (void)r;
    }
    // With handlers registered and none accepting, the preset result is overridden; with no
    // handlers it stands as it is.
    if (!accepted && !handlers.empty()) result = ble::PairingStatus::rejected_by_handler;
    std::lock_guard lock(p_->mutex);
    if (result == ble::PairingStatus::paired) p_->paired = true;
    return ble::done_op<ble::PairingStatus>(result);
  }
  ble::Op<bool> unpair() override {
    std::lock_guard lock(p_->mutex);
    ++p_->unpair_calls;
    // The result tells whether there was a bond to remove, while unpair_calls grows even when
    // there was none.
    bool was = p_->paired;
    p_->paired = false;
    return ble::done_op<bool>(was);
  }

 private:
  // The caller holds the phone's mutex; locking here again would deadlock. The list is built anew
  // at each call, so a changed flag shows at the next lookup in either cache mode.
  std::vector<std::shared_ptr<ble::GattService>> services(CacheMode) {
    std::vector<std::shared_ptr<ble::GattService>> out;
    out.push_back(std::make_shared<SimService>(p_, ble::uuid16(kCurrentTimeService),
                                               std::vector<std::string>{ble::uuid16(kCurrentTimeChar)}));
    // ancs_never wins over everything. With ancs_hidden set, the service is absent until the
    // current time has been read: hidden and not nudged gives false, hidden and nudged gives true.
    // Nothing in these methods clears nudged again.
    bool ancs_shown = !p_->ancs_never && (!p_->ancs_hidden || p_->nudged);
    if (ancs_shown)
      out.push_back(std::make_shared<SimService>(
          p_, std::string(kAncsService),
          std::vector<std::string>{std::string(kNotificationSource), std::string(kControlPoint), std::string(kDataSource)}));
    if (p_->has_battery)
      out.push_back(std::make_shared<SimService>(p_, ble::uuid16(kBatteryService),
                                                 std::vector<std::string>{ble::uuid16(kBatteryLevelChar)}));
    return out;
  }
  std::shared_ptr<SimPhone> p_;
};

// Delivers at most one advertisement per start, from within start itself. The filter and the
// handler therefore have to be set before start is called.
class SimWatcher : public ble::AdvertisementWatcher {
 public:
  explicit SimWatcher(std::shared_ptr<SimPhone> p) : p_(std::move(p)) {}
  ble::Result<void> set_active_scanning() override { return {}; }
  ble::Result<void> add_service_uuid_filter(std::string uuid) override {
    std::lock_guard lock(p_->mutex);
    if (p_->filter_fails) return std::unexpected(std::string("filter refused (sim)"));
    // Only whether a filter is set matters later; its UUID is not compared with the advertised
    // one.
    filter_ = uuid;
    return {};
  }
  ble::Result<ble::Token> add_received(std::function<void(const ble::Advertisement&)> h) override {
    // There is a single handler slot: adding another replaces the first, which is why the token
    // can be a constant.
    handler_ = std::move(h);
    return 1;
  }
  ble::Result<void> remove_received(ble::Token) override {
    handler_ = nullptr;
    return {};
  }
  ble::Result<void> start() override {
    ble::Advertisement ad;
    {
      std::lock_guard lock(p_->mutex);
      // A silent phone is not an error: the watcher starts and simply reports nothing.
      if (!p_->advertising) return {};
      ad.address = p_->address;
      if (p_->advert_has_service) ad.service_uuids.push_back(std::string(kPairingAdvertisementUuid));
      // The host applies the filter; a phone without the service is not reported by it.
      if (!filter_.empty() && !p_->advert_has_service) return {};
    }
    // Outside the lock, so the handler can use the host or the device straight away.
    if (handler_) handler_(ad);
    return {};
  }
  ble::Result<void> stop() override { return {}; }

 private:
  std::shared_ptr<SimPhone> p_;
  std::string filter_;
  std::function<void(const ble::Advertisement&)> handler_;
};

class SimHost : public ble::Host {
 public:
  explicit SimHost(std::shared_ptr<SimPhone> p) : p_(std::move(p)) {}
  ble::Op<std::vector<ble::Radio>> radios() override {
    std::lock_guard lock(p_->mutex);
    std::vector<ble::Radio> out;
    // A Wi-Fi radio is listed first in every case, so callers have to select by kind; without
    // has_radio it is the only entry.
    out.push_back(ble::Radio{ble::RadioKind::wifi, ble::RadioState::on});
    if (p_->has_radio)
      out.push_back(ble::Radio{ble::RadioKind::bluetooth, p_->radio_on ? ble::RadioState::on : ble::RadioState::off});
    return ble::done_op<std::vector<ble::Radio>>(std::move(out));
  }
  ble::Op<std::shared_ptr<ble::Device>> device_from_address(std::uint64_t address) override {
    // The host knows this one phone; any other address gives an error rather than a null device.
    if (address != p_->address) return ble::done_op<std::shared_ptr<ble::Device>>(std::unexpected(std::string("unknown device (sim)")));
    return ble::done_op<std::shared_ptr<ble::Device>>(std::make_shared<SimDevice>(p_));
  }
  ble::Result<std::shared_ptr<ble::AdvertisementWatcher>> create_watcher() override {
    return std::make_shared<SimWatcher>(p_);
  }
  std::optional<std::string> unavailable_reason() override { return std::nullopt; }

 private:
  std::shared_ptr<SimPhone> p_;
};

}  // namespace

void SimPhone::fire_value(const std::string& uuid, const Bytes& value) {
  std::vector<std::function<void(ble::Result<Bytes>)>> hs;
  {
    std::lock_guard lock(mutex);
    // Copied under the lock and called after it, so a handler may add or remove handlers or write
    // to the phone. One removed from another thread in between can still get this value.
    for (auto& [t, h] : value_handlers[uuid]) hs.push_back(h);
  }
  for (auto& h : hs) h(value);
}

void SimPhone::fire_connection() {
  std::vector<std::function<void(ble::Device&)>> hs;
  {
    std::lock_guard lock(mutex);
    for (auto& [t, h] : connection_handlers) hs.push_back(h);
  }
  // The aliasing constructor with an empty owner gives a pointer to this phone that owns nothing,
  // so no second owner would delete it. The device lives only for this call, so handlers must not
  // keep a reference to it.
  SimDevice d(std::shared_ptr<SimPhone>(std::shared_ptr<SimPhone>{}, this));
  for (auto& h : hs) h(d);
}

void SimPhone::send_notification(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid) {
  fire_value(std::string(kNotificationSource), ns_packet(event, flags, category, uid));
}

void SimPhone::drop_link() {
  {
    std::lock_guard lock(mutex);
    // Changed before the handlers run, so a handler that asks for the connection status already
    // gets disconnected.
    in_reach = false;
  }
  fire_connection();
}

// Calls no connection handlers, unlike drop_link; a test that wants the change announced calls
// fire_connection itself.
void SimPhone::restore_link() {
  std::lock_guard lock(mutex);
  in_reach = true;
}

void SimPhone::set_battery(std::uint8_t level) {
  {
    std::lock_guard lock(mutex);
    // Stored before it is announced, so a handler that reads the level back gets the new one.
    battery = level;
  }
  fire_value(ble::uuid16(kBatteryLevelChar), Bytes{level});
}

// Clears the bond from the phone's side: unpair_calls stays as it was, so a test can tell this
// from an unpair by the code it tests.
void SimPhone::remove_bond() {
  std::lock_guard lock(mutex);
  paired = false;
}

// Builds the reply under the lock and sends it after, because fire_value locks again. The first
// byte selects the request: 0x00 asks for a notification's attributes, 0x01 for an app's. Anything
// unrecognised leaves the reply empty and sends nothing.
void SimPhone::on_control_point(const Bytes& value) {
  Bytes reply;
  std::size_t chunk;
  {
    std::lock_guard lock(mutex);
    chunk = reply_chunk;
    if (value.size() >= 5 && value[0] == 0x00) {
      // The UID is little-endian: bytes 2A 01 00 00 give 0x012A, or 298. The top byte is widened
      // first, because shifting a promoted int by 24 could reach the sign bit.
      std::uint32_t uid = value[1] | value[2] << 8 | value[3] << 16 | static_cast<std::uint32_t>(value[4]) << 24;
      auto it = notifications.find(uid);
      // An unknown UID gets silence, although the write itself has already been given the status
      // success.
      if (it == notifications.end()) return;
      reply = notification_reply(uid, it->second);
    } else if (value.size() >= 3 && value[0] == 0x01) {
      // Drops the command byte in front and two bytes at the end, the terminating zero and one
      // attribute ID: 01 'a' 'b' 00 00 gives "ab". A request with more attribute IDs would yield a
      // longer key.
      std::string app(value.begin() + 1, value.end() - 2);
      auto it = app_names.find(app);
      if (it == app_names.end()) return;
      reply = app_reply(app, it->second);
    } else if (value.size() == 6 && value[0] == 0x02) {
      return;  // the test decides whether the phone removes it
    }
  }
  // Zero means the reply goes in one piece; without this the loop would not advance. Otherwise a
  // reply of 50 bytes with a chunk of 20 goes out as 20, 20 and 10, which makes the receiver
  // reassemble it.
  if (chunk == 0) chunk = reply.size();
  for (std::size_t at = 0; at < reply.size(); at += chunk)
    fire_value(std::string(kDataSource), Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                               reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + chunk))));
}

std::shared_ptr<ble::Host> sim_host(std::shared_ptr<SimPhone> phone) { return std::make_shared<SimHost>(std::move(phone)); }

}  // namespace hl::ancs::testing
