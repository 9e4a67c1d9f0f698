/*
 * Takes a phone from unknown to bonded. ancs_setup() waits for the radio, scans for a phone that
 * advertises the pairing service, opens it and pairs, and the first step that can't go on decides
 * the outcome. Commands are read while waiting for the radio and while scanning, but not during
 * pairing, which ends by its own time limits. The watcher's handler doesn't act on a phone it
 * sees; it sends the address through a channel to the scanning coroutine.
 */
#include "ancs/setup.hpp"

#include <algorithm>

#include "ancs/config.hpp"
#include "ancs/feature.hpp"
#include "ancs/link.hpp"
#include "ancs/list.hpp"
#include "ancs/protocol.hpp"
#include "ancs/status.hpp"

namespace hl::ancs {
namespace {

constexpr double kScanSeconds = 120;
// The limit for one attempt. pair_phone() may make two, so pairing can take up to 180 s before
// scaling.
constexpr int kPairSeconds = 90;

using Tag = AncsCommandTag;
using ble::PairingStatus;

bool ends_setup(const AncsCommand& c) { return c.tag == Tag::disable || c.tag == Tag::forget || c.tag == Tag::pause; }

bool bonded(PairingStatus s) { return s == PairingStatus::paired || s == PairingStatus::already_paired; }

// Stops a watcher and drops its registration, passing over failures.
struct WatchGuard {
  std::shared_ptr<ble::AdvertisementWatcher> watcher;
  // This and the flag below are set only after their step succeeded, so release() undoes just what
  // was done, whichever co_return is taken.
  std::optional<ble::Token> token;
  bool started = false;
  void release() {
    if (!watcher) return;
    if (started) (void)watcher->stop();
    if (token) (void)watcher->remove_received(*token);
    // Makes a second call do nothing, so release() can be called early and run again from the
    // destructor.
    watcher.reset();
  }
  ~WatchGuard() { release(); }
};

// The pairing request handler: shows the code to compare, then accepts.
std::function<ble::Result<void>(const ble::PairingRequest&)> pairing_handler(AncsFeature& ancs,
                                                                            std::string display_name) {
  // The handler keeps its own copy of the name but only a reference to the feature, which must
  // outlive the registration.
  return [&ancs, name = std::move(display_name)](const ble::PairingRequest& req) -> ble::Result<void> {
    if (!req.pin.empty()) {
      ancs_log("pairing code: " + req.pin);
      set_ancs_status(ancs, "pairing", true, false, name, "CODE " + req.pin);
    }
    // Without an accept function there is nothing to call, and the handler reports success.
    // Otherwise the result of accepting is passed back to the host.
    if (!req.accept) return {};
    return req.accept();
  };
}

asio::awaitable<PairingStatus> pair_once(Runtime& rt, ble::Device& device, ble::ProtectionLevel level,
                                         std::string_view error_line, std::string_view result_line) {
  auto r = co_await await_platform(rt, device.pair(level), kPairSeconds);
  // Stays at failed when the call itself fails or times out, so the caller has a status to judge
  // in every case. The error text goes only to the log.
  PairingStatus status = PairingStatus::failed;
  if (!r) {
    ancs_log(std::string(error_line) + r.error());
  } else {
    status = *r;
  }
  ancs_log(std::string(result_line) + ble::to_text(status));
  co_return status;
}

// Waits until the radio is on (each enable asks again); false when the
// setup was cancelled first.
asio::awaitable<bool> wait_for_radio(Runtime& rt, AncsFeature& ancs, CommandChannel::Receiver& commands) {
  if (co_await ble_radio_ready(rt)) co_return true;
  set_ancs_status(ancs, "bluetooth_off", true, false, std::nullopt, "Turn on Bluetooth on this PC, then try again.");
  for (;;) {
    // With no deadline the result is a command or a closed channel, never the empty state, so the
    // std::get below needs no further check.
    auto got = co_await receive_until<AncsCommand>(rt, commands, Clock::time_point::max());
    if (std::holds_alternative<ChannelClosed>(got.item)) co_return false;
    const auto& c = std::get<AncsCommand>(got.item);
    if (ends_setup(c)) co_return false;
    // The tag is tested first, so other commands are dropped without asking the radio.
    if (c.tag == Tag::enable && co_await ble_radio_ready(rt)) co_return true;
  }
}

// Scans for a phone showing the app's pairing screen: its address, or how
// the setup ended (cancelled, the scan refused or nothing found in time).
asio::awaitable<std::variant<std::uint64_t, SetupOutcome>> scan_for_phone(Runtime& rt, AncsFeature& ancs,
                                                                         CommandChannel::Receiver& commands) {
  set_ancs_status(ancs, "scanning", true, false, std::nullopt,
                  "On your iPhone, open Harborlume \xE2\x86\x92 Settings \xE2\x86\x92 Notification Mirroring and "
                  "enable pairing.");
  // Declared before the guard, so that on every way out the handler is removed before the receiver
  // goes.
  auto [found_tx, found_rx] = Channel<std::uint64_t>::make(rt.notifier());
  WatchGuard watch;
  {
    auto w = rt.host().create_watcher();
    if (!w) co_return SetupFailed{"BLE watcher: " + w.error()};
    watch.watcher = *w;
  }
  if (auto r = watch.watcher->set_active_scanning(); !r) co_return SetupFailed{"BLE scan mode: " + r.error()};
  // Only a phone showing the app's pairing screen may be bonded with: without
  // the filter the setup stops rather than scanning for anything in reach.
  if (auto r = watch.watcher->add_service_uuid_filter(std::string(kPairingAdvertisementUuid)); !r)
    co_return SetupFailed{"BLE scan filter: " + r.error()};
  {
    auto token = watch.watcher->add_received([tx = found_tx](const ble::Advertisement& ad) {
      // The filter is the host's; the service is checked here as well.
      if (std::find(ad.service_uuids.begin(), ad.service_uuids.end(), kPairingAdvertisementUuid) ==
          ad.service_uuids.end())
        return;
      (void)tx.send(ad.address);
    });
    if (!token) co_return SetupFailed{"BLE watcher handler: " + token.error()};
    watch.token = *token;
  }
  // Started last: scan mode, filter and handler are in place by now, so no advertisement comes in
  // unfiltered or finds no handler.
  if (auto r = watch.watcher->start(); !r) co_return SetupFailed{"BLE scan start: " + r.error()};
  watch.started = true;
  found_tx = {};  // the handler holds the only sender now
  ancs_log("scanning for iPhone advertisement\xE2\x80\xA6");

  auto deadline = Clock::now() + rt.scaled(kScanSeconds);
  for (;;) {
    // Looked at before the commands and the deadline, so a phone found just as time ran out or a
    // cancel came in still counts. The first address wins.
    if (auto a = found_rx.try_recv(); std::holds_alternative<std::uint64_t>(a)) {
      watch.release();
      co_return std::get<std::uint64_t>(a);
    }
    auto c = commands.try_recv();
    if (std::holds_alternative<ChannelClosed>(c) ||
        (std::holds_alternative<AncsCommand>(c) && ends_setup(std::get<AncsCommand>(c)))) {
      watch.release();
      ancs_log("setup cancelled during scan");
      co_return SetupCancelled{};
    }
    // Goes round again without waiting, so the remaining commands are read at once.
    if (std::holds_alternative<AncsCommand>(c)) continue;  // dropped; the deadline stays
    if (Clock::now() >= deadline) {
      watch.release();
      co_return SetupFailed{"Couldn't find your iPhone. Keep the Harborlume pairing screen open on the phone and try again."};
    }
    co_await rt.wait_for_news(deadline);
  }
}

// Bonds with the phone unless it is bonded already: authenticated first,
// encryption alone as the fallback. Whether the bond is unauthenticated, or
// why there is none.
asio::awaitable<std::expected<bool, SetupFailed>> pair_phone(Runtime& rt, AncsFeature& ancs, ble::Device& dev,
                                                             const std::string& display) {
  auto paired = dev.is_paired();
  // An existing bond is used as it stands, with no handler and no new attempt. If the query itself
  // fails, pairing goes ahead.
  if (paired && *paired) co_return false;
  // One registration serves both attempts and is removed before the result is judged, so it
  // doesn't stay behind after a failure.
  auto token = dev.add_pairing_requested(pairing_handler(ancs, display));
  if (!token) co_return std::unexpected(SetupFailed{"pairing handler: " + token.error()});
  PairingStatus status = co_await pair_once(rt, dev, ble::ProtectionLevel::encryption_and_authentication,
                                            "authenticated pair error: ", "pairing (authenticated) result: ");
  bool unauthenticated = false;
  if (!bonded(status)) {
    status = co_await pair_once(rt, dev, ble::ProtectionLevel::encryption, "encryption pair error: ",
                                "pairing (encryption fallback) result: ");
    // True only if the fallback attempt made the bond itself. If the first attempt fails and the
    // second returns paired, this is true; already_paired leaves it false, as does success at the
    // first attempt.
    unauthenticated = status == PairingStatus::paired;
  }
  (void)dev.remove_pairing_requested(*token);
  if (!bonded(status))
    co_return std::unexpected(SetupFailed{"Pairing didn't complete (status " + ble::to_text(status) +
                                          "). Tap Pair on the iPhone prompt and try again."});
  co_return unauthenticated;
}

}  // namespace

asio::awaitable<SetupOutcome> ancs_setup(Runtime& rt, AncsFeature& ancs, CommandChannel::Receiver& commands) {
  if (!co_await wait_for_radio(rt, ancs, commands)) co_return SetupCancelled{};

  auto scanned = co_await scan_for_phone(rt, ancs, commands);
  // The scan gives either an address or a finished outcome, and the outcome is passed on
  // unchanged.
  if (auto* ended = std::get_if<SetupOutcome>(&scanned)) co_return std::move(*ended);
  const std::uint64_t address = std::get<std::uint64_t>(scanned);

  ancs_log("iPhone found (" + address_text(address) + ") - pairing\xE2\x80\xA6");
  auto device = co_await open_ble_device(rt, address);
  if (!device) co_return SetupFailed{"device resolve: " + device.error()};
  // Refers into the device held by this coroutine's frame, which keeps it alive until pairing has
  // finished.
  ble::Device& dev = **device;
  std::optional<std::string> bt_name;
  if (auto n = dev.name()) bt_name = *n;
  // A name that can't be read and one that comes out empty both end as "iPhone", so the status
  // texts and the bonded result have something to show.
  std::string display = phone_display_name(bt_name).value_or("");
  if (display.empty()) display = "iPhone";
  set_ancs_status(ancs, "pairing", true, false, display, "Confirm the Bluetooth pairing request on your iPhone.");

  auto unauthenticated = co_await pair_phone(rt, ancs, dev, display);
  if (!unauthenticated) co_return unauthenticated.error();

  ancs_log("bonded with " + display + " (" + address_text(address) + ")");
  co_return SetupBonded{address, display, *unauthenticated};
}

}  // namespace hl::ancs
