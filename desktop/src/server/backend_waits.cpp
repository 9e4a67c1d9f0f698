/*
 * Counts the held places in one process-wide table, in total and per address, under one mutex.
 * Taking a place checks both counts and raises them in the same locked section, so concurrent
 * callers cannot overshoot a limit; the returned object's destructor lowers them again.
 */
#include "server/backend_waits.hpp"

#include <map>
#include <mutex>

#include "pairing_session/phone_presence.hpp"
#include "server/lan_auth.hpp"

namespace hl::server {
namespace {

struct Places {
  std::mutex mutex;  // guards the rest; never held while a handler waits
  std::size_t held = 0;
  std::map<std::string, std::size_t, std::less<>> by_address;
};

Places& places() {
  // Never deleted, so a place given back during process exit still finds the table.
  static Places* p = new Places();
  return *p;
}

}  // namespace

BackendWaitPlace::~BackendWaitPlace() {
  // A moved-from place counts for nothing, so one taking is given back once.
  if (!held_) return;
  Places& p = places();
  std::lock_guard lock(p.mutex);
  --p.held;
  if (auto it = p.by_address.find(address_); it != p.by_address.end() && --it->second == 0) p.by_address.erase(it);
}

std::optional<BackendWaitPlace> take_backend_wait_place(const std::string& address) {
  const std::optional<std::string> phone = phone_presence::proven_address();
  const bool is_phone = phone && *phone == address;
  Places& p = places();
  std::lock_guard lock(p.mutex);
  if (auto it = p.by_address.find(address); it != p.by_address.end() && it->second >= kBackendWaitPlacesPerAddress)
    return std::nullopt;
  // Every other address leaves the phone's share free.
  std::size_t phone_holds = 0;
  if (phone && !is_phone)
    if (auto it = p.by_address.find(*phone); it != p.by_address.end()) phone_holds = it->second;
  // If the phone holds 1 place, others are refused once 16 - (2 - 1) = 15 are held in total, its
  // own included.
  const std::size_t others_limit =
      kBackendWaitPlaces - (phone && !is_phone ? kBackendWaitPlacesPerAddress - phone_holds : 0);
  if (p.held >= (is_phone ? kBackendWaitPlaces : others_limit)) return std::nullopt;
  ++p.held;
  ++p.by_address[address];
  return BackendWaitPlace(address);
}

std::size_t backend_waits_held() {
  Places& p = places();
  std::lock_guard lock(p.mutex);
  return p.held;
}

}  // namespace hl::server
