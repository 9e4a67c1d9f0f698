#pragma once

// Bluetooth LE as notification mirroring uses it: the radio's state, a watch
// for advertisements, the device for an address with its bond, connection
// status and pairing, and GATT services and characteristics (discovery with a
// cache mode, reads, writes with response, notification subscriptions and
// value-change handlers).
//
// Every slow operation is asynchronous: it returns an Operation at once, which
// completes later on a thread of the host (or at once, already failed). The
// caller waits for it with a time-out of its own and may cancel it. Handlers
// registered with add_* are called on the host's threads, possibly while
// other calls run; each registration gives a Token for its removal.
//
// On this host the implementation speaks BlueZ over D-Bus on the system bus
// (platform/linux/ble_bluez.cpp), which the environment's
// DBUS_SYSTEM_BUS_ADDRESS can point elsewhere (tests use a private bus with a
// BlueZ stand-in). Error texts are the host's message followed by its code in
// parentheses, e.g. "Operation failed (org.bluez.Error.Failed)".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl::platform::ble {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;
using Token = std::uint64_t;

// A 16-bit SIG UUID in the Bluetooth base UUID, as lower-case canonical text.
std::string uuid16(std::uint16_t short_uuid);

enum class CacheMode : int { cached = 0, uncached = 1 };
enum class GattStatus : int { success = 0, unreachable = 1, protocol_error = 2, access_denied = 3 };
enum class ConnectionStatus : int { disconnected = 0, connected = 1 };
enum class RadioKind : int { other = 0, wifi = 1, mobile_broadband = 2, bluetooth = 3 };
enum class RadioState : int { unknown = 0, on = 1, off = 2, disabled = 3 };
enum class ProtectionLevel : int { encryption = 2, encryption_and_authentication = 3 };
// How a pairing ended. Values as the pairing results of the platform the
// mirroring was designed on, so that logs read the same everywhere.
enum class PairingStatus : int {
  paired = 0,
  not_ready_to_pair = 1,
  already_paired = 3,
  connection_rejected = 4,
  authentication_timeout = 7,
  authentication_failure = 9,
  protection_level_could_not_be_met = 11,
  pairing_canceled = 14,
  operation_already_in_progress = 15,
  rejected_by_handler = 17,
  failed = 19,
};

// "BluetoothCacheMode(1)", "GattCommunicationStatus(2)", "DevicePairingResultStatus(19)".
std::string to_text(CacheMode mode);
std::string to_text(GattStatus status);
std::string to_text(PairingStatus status);

// One asynchronous host operation. Completes once; the first complete() wins.
template <class T>
class Operation {
 public:
  // fn runs once the operation has completed: at once on the calling thread
  // when it has already, otherwise on the completing thread.
  void on_completed(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (result_) {
      lock.unlock();
      fn();
      return;
    }
    waiters_.push_back(std::move(fn));
  }
  bool completed() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  // The result; an error text while not completed.
  Result<T> result() const {
    std::lock_guard lock(mutex_);
    if (!result_) return std::unexpected(std::string("the operation has not completed"));
    return *result_;
  }
  // Asks the host to give up; the operation completes with an error, or not at all.
  void cancel() {
    std::function<void()> c;
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      c = std::move(cancel_);
    }
    if (c) c();
    complete(std::unexpected(std::string("the operation was cancelled")));
  }

  // For implementations.
  void complete(Result<T> r) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_ = std::move(r);
      waiters.swap(waiters_);
      cancel_ = nullptr;
    }
    for (auto& w : waiters) w();
  }
  void set_cancel(std::function<void()> c) {
    std::lock_guard lock(mutex_);
    cancel_ = std::move(c);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Result<T>> result_;
  std::vector<std::function<void()>> waiters_;
  std::function<void()> cancel_;
};

template <class T>
using Op = std::shared_ptr<Operation<T>>;

template <class T>
Op<T> pending_op() {
  return std::make_shared<Operation<T>>();
}
template <class T>
Op<T> done_op(Result<T> r) {
  auto op = std::make_shared<Operation<T>>();
  op->complete(std::move(r));
  return op;
}

class GattCharacteristic;
class GattService;
class Device;

struct ReadResult {
  GattStatus status = GattStatus::success;
  Bytes value;
};
struct ServicesResult {
  GattStatus status = GattStatus::success;
  std::vector<std::shared_ptr<GattService>> services;
};
struct CharacteristicsResult {
  GattStatus status = GattStatus::success;
  std::vector<std::shared_ptr<GattCharacteristic>> characteristics;
};

class GattCharacteristic {
 public:
  virtual ~GattCharacteristic() = default;
  virtual std::string uuid() const = 0;
  virtual Op<ReadResult> read_value(CacheMode mode) = 0;
  // Writes the client characteristic configuration descriptor with Notify.
  virtual Op<GattStatus> subscribe_notifications() = 0;
  virtual Op<GattStatus> write_with_response(Bytes value) = 0;
  // The handler gets every new value (or why it could not be read).
  virtual Result<Token> add_value_changed(std::function<void(Result<Bytes>)> handler) = 0;
  virtual Result<void> remove_value_changed(Token token) = 0;
};

class GattService {
 public:
  virtual ~GattService() = default;
  virtual Result<std::string> uuid() const = 0;
  virtual Op<CharacteristicsResult> characteristics_for_uuid(std::string uuid, CacheMode mode) = 0;
  virtual void close() = 0;
};

// Asks the host to keep the link to the device up while it is set.
class GattSession {
 public:
  virtual ~GattSession() = default;
  virtual Result<void> set_maintain_connection(bool maintain) = 0;
};

// A pairing request the host hands to the pairing handler: the code to
// compare (empty when there is none) and the way to accept it.
struct PairingRequest {
  std::string pin;
  std::function<Result<void>()> accept;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::uint64_t address() const = 0;
  virtual Result<std::string> name() const = 0;
  virtual Result<bool> is_paired() const = 0;
  virtual Result<ConnectionStatus> connection_status() const = 0;
  // The handler is called with this device whenever its connection status
  // changes; the sender's connection_status() is the status of that change
  // (also when the device is gone by then). The device leaving the host
  // (its bond removed) is a change to disconnected.
  virtual Result<Token> add_connection_status_changed(std::function<void(Device& sender)> handler) = 0;
  virtual Result<void> remove_connection_status_changed(Token token) = 0;

  virtual Op<ServicesResult> gatt_services_for_uuid(std::string uuid, CacheMode mode) = 0;
  virtual Op<ServicesResult> gatt_services(CacheMode mode) = 0;
  virtual Op<std::shared_ptr<GattSession>> open_gatt_session() = 0;

  // Pairing with confirmation (with or without a code to compare) at the
  // given minimum protection level; the handler is asked for each request.
  virtual Result<Token> add_pairing_requested(std::function<Result<void>(const PairingRequest&)> handler) = 0;
  virtual Result<void> remove_pairing_requested(Token token) = 0;
  virtual Op<PairingStatus> pair(ProtectionLevel minimum) = 0;
  // Removes the bond; the value says whether one was removed.
  virtual Op<bool> unpair() = 0;
};

struct Radio {
  Result<RadioKind> kind;
  Result<RadioState> state;
};

// One advertisement seen by a watcher.
struct Advertisement {
  std::uint64_t address = 0;
  std::vector<std::string> service_uuids;  // lower-case canonical text
};

class AdvertisementWatcher {
 public:
  virtual ~AdvertisementWatcher() = default;
  virtual Result<void> set_active_scanning() = 0;
  // Only advertisements carrying this service are reported.
  virtual Result<void> add_service_uuid_filter(std::string uuid) = 0;
  virtual Result<Token> add_received(std::function<void(const Advertisement&)> handler) = 0;
  virtual Result<void> remove_received(Token token) = 0;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Op<std::vector<Radio>> radios() = 0;
  // The device for a 48-bit address. An address whose bond the host has
  // dropped, on the controller that held it, gives a device that is not
  // paired and not connected (a bond removed in the host's settings reads
  // so); an error when the host cannot tell (no bus, the controller that held
  // the bond not there, no record of which controller held it, the device
  // seen under another address), so that a saved pairing outlives the miss.
  virtual Op<std::shared_ptr<Device>> device_from_address(std::uint64_t address) = 0;
  virtual Result<std::shared_ptr<AdvertisementWatcher>> create_watcher() = 0;
  // One line on why Bluetooth LE is not usable here, or none when it is.
  virtual std::optional<std::string> unavailable_reason() = 0;
};

// The host's Bluetooth LE (BlueZ on this host), created on first use.
std::shared_ptr<Host> system_host();

}  // namespace hl::platform::ble
