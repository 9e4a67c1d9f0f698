/*
 * Turns a phone's address into a live notification link and undoes it again.
 * ancs_connect_and_subscribe drives the steps in order: it opens the device, checks the bond,
 * registers the connection handler, discovers the service, wires its characteristics, asks for a
 * GATT session and adds the battery, filling one AncsLink as it goes. The registered handlers push
 * into the caller's event channel, which is how values and connection changes leave here. Errors
 * come back as text, many with a short prefix naming the step, while battery trouble is only
 * logged and does not fail the connection.
 */
#include "ancs/link.hpp"

#include "ancs/config.hpp"
#include "ancs/protocol.hpp"

namespace hl::ancs {
namespace {

using ble::CacheMode;
using ble::GattStatus;

// The handlers: each owns its own sender and turns one callback into one event.
std::function<void(ble::Result<Bytes>)> value_handler(EventChannel::Sender tx, SessionEvent::Kind kind) {
  // The lambda owns the sender and the kind, so it stays usable after the registering function has
  // returned. The kind is what tells the two notifying characteristics apart once their bytes
  // share one channel.
  return [tx = std::move(tx), kind](ble::Result<Bytes> value) {
    if (!value) return;  // a value that cannot be read is dropped
    (void)tx.send(SessionEvent{.kind = kind, .value = std::move(*value)});
  };
}

std::function<void(ble::Result<Bytes>)> battery_handler(EventChannel::Sender tx) {
  return [tx = std::move(tx)](ble::Result<Bytes> value) {
    // An empty value is dropped like a failed one, because the level is taken from byte 0.
    if (!value || value->empty()) return;
    (void)tx.send(SessionEvent{.kind = SessionEvent::Kind::battery, .level = (*value)[0]});
  };
}

std::function<void(ble::Device&)> connection_handler(EventChannel::Sender tx) {
  return [tx = std::move(tx)](ble::Device& sender) {
    auto status = sender.connection_status();
    // A status that cannot be read sends nothing, so a failed query is not reported as a
    // disconnect.
    if (!status) return;
    (void)tx.send(SessionEvent{.kind = SessionEvent::Kind::connection,
                               .connected = *status == ble::ConnectionStatus::connected});
  };
}

// The result is tested first because the status and the list can only be reached through it.
bool has_services(const ble::Result<ble::ServicesResult>& r) {
  return r && r->status == GattStatus::success && !r->services.empty();
}

}  // namespace

asio::awaitable<bool> ble_radio_ready(Runtime& rt) {
  auto radios = co_await await_platform(rt, rt.host().radios(), 20);
  if (!radios) co_return false;
  for (const auto& radio : *radios) {
    // A radio whose kind cannot be read is skipped like one of another kind.
    if (!radio.kind || *radio.kind != ble::RadioKind::bluetooth) continue;
    // The first Bluetooth radio settles the answer. With one that is off followed by one that is
    // on, the result is false, and an unreadable state also counts as not on.
    co_return radio.state && *radio.state == ble::RadioState::on;
  }
  co_return false;
}

asio::awaitable<ble::Result<std::shared_ptr<ble::Device>>> open_ble_device(Runtime& rt, std::uint64_t address) {
  auto device = co_await await_platform(rt, rt.host().device_from_address(address), 20);
  // A successful answer may still hold a null pointer. Making that an error lets callers
  // dereference the device as soon as the result tests true.
  if (device && !*device) co_return std::unexpected(std::string("no device for that address"));
  co_return device;
}

// Returns the first match for the uuid from a cached lookup, and a success here holds a non-null
// pointer. Callers put their own prefix in front of the error, so a failed lookup of the
// notification source reads "NS chr: ...".
asio::awaitable<ble::Result<std::shared_ptr<ble::GattCharacteristic>>> find_characteristic(Runtime& rt,
                                                                                          ble::GattService& service,
                                                                                          std::string uuid) {
  auto r = co_await await_platform(rt, service.characteristics_for_uuid(std::move(uuid), CacheMode::cached), 20);
  if (!r) co_return std::unexpected("chr: " + r.error());
  if (r->characteristics.empty()) co_return std::unexpected(std::string("characteristic missing"));
  if (!r->characteristics[0]) co_return std::unexpected(std::string("chr get: no characteristic object"));
  co_return r->characteristics[0];
}

asio::awaitable<ble::Result<void>> subscribe_characteristic(Runtime& rt, ble::GattCharacteristic& characteristic) {
  // Keeps the latest failure, so after five tries the caller gets the reason of the last one.
  std::string last;
  for (int k = 0; k < 5; ++k) {
    auto r = co_await await_platform(rt, characteristic.subscribe_notifications(), 20);
    if (r && *r == GattStatus::success) co_return ble::Result<void>{};
    // Two kinds of failure meet here: the call went through but the GATT status was not success,
    // or the call itself failed and has its own text.
    last = r ? "status " + ble::to_text(*r) : r.error();
    // The pause grows with the attempt: k = 0 waits 0.6 s, k = 1 waits 1.2 s, k = 2 waits 1.8 s.
    co_await rt.sleep(0.6 * (k + 1));
  }
  co_return std::unexpected(last);
}

namespace {

// A read of the Current Time, which the phone serves only over an encrypted
// link, makes it show the notification service.
asio::awaitable<void> nudge_encryption(Runtime& rt, ble::Device& dev) {
  // Each step of the nudge is uncached, since an answer from the cache would not make the phone
  // demand encryption.
  auto cts = co_await await_platform(rt, dev.gatt_services_for_uuid(ble::uuid16(kCurrentTimeService), CacheMode::uncached), 10);
  if (!cts || cts->services.empty() || !cts->services[0]) co_return;
  auto chars = co_await await_platform(
      rt, cts->services[0]->characteristics_for_uuid(ble::uuid16(kCurrentTimeChar), CacheMode::uncached), 10);
  if (!chars || chars->characteristics.empty() || !chars->characteristics[0]) co_return;
  auto read = co_await await_platform(rt, chars->characteristics[0]->read_value(CacheMode::uncached), 10);
  // Either outcome is only logged. The caller repeats the discovery whatever the read returned,
  // because the attempt itself is what matters.
  if (read) {
    ancs_log("encryption nudge (CTS read) status: " + std::to_string(static_cast<int>(read->status)));
  } else {
    ancs_log("encryption nudge (CTS read) error: " + read.error());
  }
}

// The notification service: discovered from the cache, then from the phone,
// then once more after an encryption nudge, then by a scan of every service;
// null when none of those shows it.
asio::awaitable<std::shared_ptr<ble::GattService>> find_ancs_service(Runtime& rt, ble::Device& dev) {
  // The cached lookup comes first and the phone is asked only when the cache gives no usable
  // answer. A failed call is logged and moves on to the next mode, while an empty list moves on
  // silently.
  for (CacheMode mode : {CacheMode::cached, CacheMode::uncached}) {
    auto r = co_await await_platform(rt, dev.gatt_services_for_uuid(std::string(kAncsService), mode), 12);
    if (!r) {
      ancs_log("svc discovery (" + ble::to_text(mode) + "): " + r.error());
      continue;
    }
    if (has_services(r)) co_return r->services[0];
  }

  co_await nudge_encryption(rt, dev);
  // Leaves a moment after the nudge before the phone is asked again.
  co_await rt.sleep(0.5);
  auto again = co_await await_platform(rt, dev.gatt_services_for_uuid(std::string(kAncsService), CacheMode::uncached), 12);
  if (has_services(again)) {
    ancs_log("ANCS visible after encryption nudge");
    co_return again->services[0];
  }

  // The last resort lists every service and compares uuids here, instead of relying on the lookup
  // by uuid that has come back without a result three times.
  auto all = co_await await_platform(rt, dev.gatt_services(CacheMode::uncached), 12);
  if (all && all->status == GattStatus::success) {
    for (const auto& s : all->services) {
      if (!s) continue;
      auto u = s->uuid();
      // A service whose uuid cannot be read is passed over, so one bad entry does not end the
      // scan.
      if (u && *u == kAncsService) co_return s;
    }
  }
  co_return nullptr;
}

// The three characteristics of the notification service, their value
// handlers, and the subscriptions of the two that notify.
asio::awaitable<ble::Result<void>> wire_ancs_characteristics(Runtime& rt, AncsLink& link, const EventChannel::Sender& events) {
  // All three characteristics must be found before a handler is added, so a service lacking one of
  // them fails before anything is registered on it.
  auto ns = co_await find_characteristic(rt, *link.ancs_service, std::string(kNotificationSource));
  if (!ns) co_return std::unexpected("NS " + ns.error());
  link.notification_source = *ns;
  auto cp = co_await find_characteristic(rt, *link.ancs_service, std::string(kControlPoint));
  if (!cp) co_return std::unexpected("CP " + cp.error());
  link.control_point = *cp;
  auto ds = co_await find_characteristic(rt, *link.ancs_service, std::string(kDataSource));
  if (!ds) co_return std::unexpected("DS " + ds.error());
  link.data_source = *ds;

  // Both handlers are in place before either subscription starts, otherwise a value arriving right
  // after a subscription would have no one to receive it.
  auto ds_token = link.data_source->add_value_changed(value_handler(events, SessionEvent::Kind::data_source));
  if (!ds_token) co_return std::unexpected("DS handler: " + ds_token.error());
  // The token is needed later by release_ancs_session to remove exactly this handler.
  link.ds_token = *ds_token;
  auto ns_token =
      link.notification_source->add_value_changed(value_handler(events, SessionEvent::Kind::notification_source));
  if (!ns_token) co_return std::unexpected("NS handler: " + ns_token.error());
  link.ns_token = *ns_token;

  // The data source is subscribed first, so it is already delivering when the first notification
  // source event comes in.
  if (auto s = co_await subscribe_characteristic(rt, *link.data_source); !s)
    co_return std::unexpected("DS subscribe: " + s.error());
  if (auto s = co_await subscribe_characteristic(rt, *link.notification_source); !s)
    co_return std::unexpected("NS subscribe: " + s.error());
  co_return ble::Result<void>{};
}

// The battery service and its level, when the phone offers them: a handler
// for changes, a subscription (a read-only level still gives its first
// value) and the first reading.
asio::awaitable<void> attach_battery(Runtime& rt, ble::Device& dev, AncsLink& link, const EventChannel::Sender& events) {
  for (CacheMode mode : {CacheMode::cached, CacheMode::uncached}) {
    auto r = co_await await_platform(rt, dev.gatt_services_for_uuid(ble::uuid16(kBatteryService), mode), 8);
    // The search stops at the first mode that yields a service object. With none from either mode,
    // battery_service stays null and the last block of this function reports it.
    if (r && !r->services.empty() && r->services[0]) {
      link.battery_service = r->services[0];
      break;
    }
  }

  if (link.battery_service) {
    auto level = co_await find_characteristic(rt, *link.battery_service, ble::uuid16(kBatteryLevelChar));
    if (!level) {
      // A null battery_service is the mark of "no battery" that the end of this function tests, so
      // each failure before the handler is in place resets it.
      link.battery_service.reset();
    } else {
      auto token = (*level)->add_value_changed(battery_handler(events));
      if (!token) {
        link.battery_service.reset();
      } else {
        link.battery_level = *level;
        link.battery_token = *token;
        // Set only once a handler is registered; release_ancs_session checks it before removing
        // the battery handler.
        link.battery_token_present = true;
        if (auto s = co_await subscribe_characteristic(rt, *link.battery_level); !s)
          ancs_log("battery subscribe failed (read-only): " + s.error());
        // A subscription reports changes only, so without this read the level would stay unknown
        // until it next moved. It goes out as the same battery event that the handler sends.
        auto read = co_await await_platform(rt, link.battery_level->read_value(CacheMode::uncached), 8);
        if (read && read->status == GattStatus::success && !read->value.empty()) {
          ancs_log("battery initial: " + std::to_string(read->value[0]) + "%");
          (void)events.send(SessionEvent{.kind = SessionEvent::Kind::battery, .level = read->value[0]});
        }
      }
    }
  }

  if (!link.battery_service) {
    ancs_log("battery service unavailable on this device");
    link.battery_token_present = false;
    link.battery_level.reset();
  }
}

}  // namespace

asio::awaitable<ble::Result<AncsLink>> ancs_connect_and_subscribe(Runtime& rt, std::uint64_t address,
                                                                 const EventChannel::Sender& events) {
  AncsLink link;
  auto device = co_await open_ble_device(rt, address);
  if (!device) co_return std::unexpected("resolve: " + device.error());
  link.device = *device;
  ble::Device& dev = *link.device;

  auto paired = dev.is_paired();
  // An unpaired device and an unreadable pairing state give the same kBondRemoved text, passed on
  // without a prefix because the session recognises it as it stands.
  if (!paired || !*paired) co_return std::unexpected(std::string(kBondRemoved));

  // Registered before discovery, so a connection change during the remaining steps already reaches
  // the channel.
  auto conn = dev.add_connection_status_changed(connection_handler(events));
  if (!conn) co_return std::unexpected("conn handler: " + conn.error());
  link.connection_token = *conn;

  link.ancs_service = co_await find_ancs_service(rt, dev);
  if (!link.ancs_service) {
    // Connected and still without it: the phone hides it; not connected: out
    // of range.
    auto status = dev.connection_status();
    // The status is read while the device is still in hand and picks between the two error texts;
    // an unreadable status counts as not connected.
    bool connected = status && *status == ble::ConnectionStatus::connected;
    (void)dev.remove_connection_status_changed(link.connection_token);
    co_return std::unexpected(std::string(connected ? kAncsHidden : "phone out of Bluetooth range"));
  }

  if (auto wired = co_await wire_ancs_characteristics(rt, link, events); !wired) co_return std::unexpected(wired.error());

  // A GATT session that keeps the link up.
  if (auto session = co_await await_platform(rt, dev.open_gatt_session(), 20); session && *session) {
    (void)(*session)->set_maintain_connection(true);
    link.gatt_session = *session;
  }

  co_await attach_battery(rt, dev, link, events);
  co_return link;
}

// Each step is guarded by its own pointer, so a link without a battery or a GATT session passes
// through. Handlers on a service's characteristics are removed before that service is closed.
// Results are ignored so that one failed step does not keep the later ones from running. The
// pointers and tokens in the link are left as they are.
void release_ancs_session(AncsLink& link) {
  if (link.notification_source) (void)link.notification_source->remove_value_changed(link.ns_token);
  if (link.data_source) (void)link.data_source->remove_value_changed(link.ds_token);
  if (link.battery_level && link.battery_token_present) (void)link.battery_level->remove_value_changed(link.battery_token);
  if (link.battery_service) link.battery_service->close();
  if (link.device) (void)link.device->remove_connection_status_changed(link.connection_token);
  if (link.gatt_session) (void)link.gatt_session->set_maintain_connection(false);
  if (link.ancs_service) link.ancs_service->close();
}

}  // namespace hl::ancs
