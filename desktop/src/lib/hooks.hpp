#pragma once

// The start-up and shutdown steps that belong to later modules, in one place.
// Each is a slot that does nothing until install_hooks (lib/hooks.cpp) fills
// it with its module's function; start-up (lib/app.cpp) calls them in the
// fixed order. Being slots, they can be called from any module (the mDNS
// starter from a change of LAN address, the helper start from sign-in).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/global.hpp"
#include "core/records.hpp"
#include "lib/app_state.hpp"
#include "lib/handles.hpp"

namespace hl::hooks {

// A replaceable step: calling it runs what was installed, or nothing.
template <class Sig>
class Hook;

template <class... A>
class Hook<void(A...)> {
 public:
  using Fn = std::function<void(A...)>;
  void set(Fn fn) { fn_.set(std::move(fn)); }
  bool installed() const { return static_cast<bool>(fn_.get()); }
  void operator()(A... args) const {
    if (Fn fn = fn_.get()) fn(std::forward<A>(args)...);
  }

 private:
  Global<Fn> fn_;
};

// --- start-up, in this order ---------------------------------------------------

// Derives the session key of a restored pairing (session-key upkeep).
inline Hook<void(const PairingSession&)> restore_e2e_session_key;

// Body of the helper service start thread: asks the service manager to start
// the helper; every failure ignored.
inline Hook<void()> helper_service_start;

// Starts the helper IPC sync thread (returns at once).
inline Hook<void()> start_helper_sync_thread;

// Starts the clipboard listener with one more reference to the live settings
// (returns at once).
inline Hook<void(SharedSettings)> start_clipboard_listener;

// Runs the LAN server (HTTP server, TCP data port, mirror ingest) until it
// stops, on a runtime of its own on the calling thread.
inline Hook<void(AppState, std::uint16_t http_port, std::uint16_t tcp_port, std::uint16_t mirror_port)> run_lan_server;

// Runs the notification-mirroring manager to completion on a single-threaded
// runtime of its own on the calling thread.
inline Hook<void(std::string pc_uuid)> run_ancs_manager;

// Starts the application shell's stand-in: the loopback page bridge with the
// command dispatcher; it stores its handle in APP_HANDLE. The command layer
// installs this.
inline Hook<void(AppState)> start_page_bridge;

// The setup step's work beyond the shell: restore the outgoing queue, spawn the
// transfer worker and the update task.
inline Hook<void()> setup_background_tasks;

// --- shutdown ------------------------------------------------------------------

// Stops the helper service through the service manager; failures ignored.
inline Hook<void()> stop_helper_service;

// Installs an update that was downloaded ahead of time, if one is waiting.
inline Hook<void()> install_downloaded_update;

// Stops the page bridge (after the other shutdown steps).
inline Hook<void()> stop_page_bridge;

// --- mDNS -------------------------------------------------------------------------

using MdnsStarter = std::function<std::expected<std::shared_ptr<MdnsRegistration>, std::string>(const MdnsAdvert&)>;

// Registers the mDNS advertisement; installed by the mDNS module.
inline Global<MdnsStarter> MDNS_STARTER;

// Calls MDNS_STARTER, or answers that mDNS is not available in this build.
std::expected<std::shared_ptr<MdnsRegistration>, std::string> start_mdns_broadcast(const MdnsAdvert& advert);

// Installs every hook above; called once by start-up before any thread starts.
// Defined in lib/hooks.cpp (hl_lib), the one place later modules wire in.
void install_hooks();

}  // namespace hl::hooks
