/*
 * Publishes this PC's LAN endpoint to the backend from a detached thread that calls run_pass()
 * every few seconds. A pass goes through address, due time, preconditions and back-off in that
 * order, and posts only when all of them allow it. Clock, address, session and HTTP come in
 * through World, so a pass can run without the real ones. The publisher's members have no lock and
 * belong to the one thread that runs the passes.
 */
#include "state/presence.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/backend.hpp"
#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "logging/console.hpp"
#include "state/backend.hpp"
#include "state/env.hpp"
#include "state/lan.hpp"

namespace hl {

PresencePublisher::World PresencePublisher::real_world(std::string url, std::string key) {
  World w;
  w.now = [] { return Clock::now(); };
  w.pick_ip = [] { return pick_lan_ipv4(); };
  w.refresh_lan_address = [](const std::string& ip) { refresh_lan_address(ip); };
  w.has_pairing = [] { return CURRENT_SESSION.read([](const auto& s) { return s.has_value(); }); };
  w.jwt = [] { return account_token(); };
  w.post = [url = std::move(url), key = std::move(key)](const std::string& body,
                                                         const std::string& jwt) -> std::expected<int, std::string> {
    http::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.timeout = kRequestTimeout;
    req.headers = {{"apikey", key}, {"Authorization", "Bearer " + jwt}, {"Content-Type", "application/json"}};
    req.body = body;
    auto r = http::send(req);
    // Only a transport failure is an error here; an HTTP status such as 500 is returned as a value
    // and judged by run_pass().
    if (!r) return std::unexpected(r.error());
    return r->status;
  };
  return w;
}

PresencePublisher::PresencePublisher(std::uint16_t port, bool have_key, World world)
    : port_(port), have_key_(have_key), world_(std::move(world)) {
  // last_endpoint_ starts empty, so the first address found is due at once whatever this time
  // says.
  last_success_ = world_.now();
  next_attempt_ = last_success_;
}

PresencePublisher::Pass PresencePublisher::run_pass() {
  auto ip = world_.pick_ip();
  if (!ip) return Pass::no_address;
  // Comes before the due check, so a changed address is followed even on passes that publish
  // nothing.
  world_.refresh_lan_address(*ip);
  std::string endpoint = *ip + ":" + std::to_string(port_);
  Clock::time_point now = world_.now();
  bool due = endpoint != last_endpoint_ || now - last_success_ >= kRepublishAfter;
  if (!due) return Pass::not_due;
  if (!world_.has_pairing() || !have_key_) return Pass::waiting;
  if (now < next_attempt_) return Pass::waiting;
  auto jwt = world_.jwt();
  if (!jwt) return Pass::waiting;

  nlohmann::json body = {{"p_device_uuid", this_pc_uuid()}, {"p_lan_endpoint", endpoint}};
  auto result = world_.post(body.dump(), *jwt);
  if (result && *result >= 200 && *result < 300) {
    last_endpoint_ = endpoint;
    // Read again after the request, so the time the POST took does not shorten the interval.
    last_success_ = world_.now();
    backoff_ = kFirstBackoff;
    return Pass::published;
  }
  if (!result)
    say_warn("presence publish failed: " + result.error());
  else
    say_warn("presence publish HTTP " + http::status_text(*result));
  // last_endpoint_ and last_success_ stay as they were, so the endpoint remains due and is retried
  // once this time has come.
  next_attempt_ = world_.now() + backoff_;
  // Halving the cap before doubling keeps the result within it: 120 s gives 240 s, 240 s gives 2 *
  // 150 = 300 s, and 300 s stays 300 s.
  backoff_ = 2 * std::min(backoff_, kBackoffCap / 2);
  return Pass::failed;
}

void spawn_presence_publisher(std::uint16_t port) {
  spawn_detached("presence publisher", [port] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string url = supabase_url() + "/rest/v1/rpc/update_device_presence";
    std::string key = supabase_publishable_key();
    // The loop still starts without a key: passes then end before the POST but go on following the
    // LAN address.
    if (key.empty()) say_warn("presence publisher: no Supabase key - skipping");
    PresencePublisher publisher(port, !key.empty(), PresencePublisher::real_world(url, key));
    while (true) {
      publisher.run_pass();
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  });
}

}  // namespace hl
