#include "mdns/advertising.hpp"

#include <mutex>
#include <optional>

#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "mdns/mdns.hpp"

namespace hl::mdns {

namespace {
std::mutex g_failure_mutex;
std::optional<std::string> g_reported_failure;  // guarded by g_failure_mutex
}  // namespace

bool failure_is_new(const std::string& error) {
  std::lock_guard lock(g_failure_mutex);
  if (g_reported_failure == error) return false;
  g_reported_failure = error;
  return true;
}

namespace {
bool failure_on_record() {
  std::lock_guard lock(g_failure_mutex);
  return g_reported_failure.has_value();
}
}  // namespace

std::expected<void, std::string> advertise(const MdnsAdvert& advert) {
  (void)stop_advertising();
  MdnsStarter starter = MDNS_STARTER.get();
  if (!starter) return std::unexpected(std::string("mDNS advertising is not available in this build."));
  // The start is said only where its outcome will be: while a failure is on
  // record, the same failure again is quiet (failure_is_new), and so is the
  // attempt; a success or another failure still says so.
  if (!failure_on_record()) out_line("📡 Starting mDNS service broadcast...");
  auto started = starter(advert);
  if (!started) return std::unexpected(started.error());
  if (auto old = MDNS_DAEMON.exchange(*started)) old->shutdown();
  MDNS_ACTIVE.set(true);
  {
    std::lock_guard lock(g_failure_mutex);
    g_reported_failure.reset();
  }
  return {};
}

bool stop_advertising() {
  std::shared_ptr<MdnsRegistration> daemon = MDNS_DAEMON.exchange(nullptr);
  if (daemon) daemon->shutdown();
  MDNS_ACTIVE.set(false);
  return daemon != nullptr;
}

void start_at_startup(MdnsAdvert advert) {
  if (auto started = advertise(advert))
    say_ok("mDNS started successfully");
  else if (failure_is_new(started.error()))
    say_warn("Failed to start mDNS: " + started.error());  // the program runs on without it
}

void spawn_start(MdnsAdvert advert) {
  spawn_detached("mDNS start", [advert = std::move(advert)] { start_at_startup(advert); });
}

std::expected<std::shared_ptr<MdnsRegistration>, std::string> register_advert(const MdnsAdvert& advert) {
  return start_mdns_broadcast(advert.port, advert.lan_ip, this_pc_uuid(), advert.device_name);
}

}  // namespace hl::mdns
