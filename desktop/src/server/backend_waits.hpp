#pragma once

// Route handlers that wait on the backend (the pairing's account check: up
// to its time-out, which a slow backend reaches) wait on workers set aside
// for it: the LAN server's pool has kBackendWaitPlaces threads beside its
// route workers, and a handler takes one of these places before it waits
// and gives it back when the wait is over. So however many such requests
// arrive, the route workers stay free for every other request (the phone's
// heartbeat, its commands). One address holds at most
// kBackendWaitPlacesPerAddress places, and the share of the address the
// paired phone last proved is kept for it: a flood from one host, or from
// several, leaves the phone's own pairing a place.
//
//   auto place = take_backend_wait_place(peer_address(peer));
//   if (!place) return busy;   // answered at once, no worker held
//   ... the blocking call ...  // the place is given back with `place`

#include <cstddef>
#include <optional>
#include <string>

namespace hl::server {

inline constexpr std::size_t kBackendWaitPlaces = 16;
inline constexpr std::size_t kBackendWaitPlacesPerAddress = 2;

class BackendWaitPlace {
 public:
  explicit BackendWaitPlace(std::string address) : address_(std::move(address)) {}
  BackendWaitPlace(BackendWaitPlace&& other) noexcept : address_(std::move(other.address_)), held_(other.held_) {
    other.held_ = false;
  }
  BackendWaitPlace(const BackendWaitPlace&) = delete;
  BackendWaitPlace& operator=(const BackendWaitPlace&) = delete;
  BackendWaitPlace& operator=(BackendWaitPlace&&) = delete;
  ~BackendWaitPlace();

 private:
  std::string address_;
  bool held_ = true;
};

// A place for one wait of `address` (the peer without its port), or none
// when that address holds its share or every place is held.
std::optional<BackendWaitPlace> take_backend_wait_place(const std::string& address);

// How many places are held now (tests).
std::size_t backend_waits_held();

}  // namespace hl::server
