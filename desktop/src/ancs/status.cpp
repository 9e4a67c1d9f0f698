#include "ancs/status.hpp"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "http/backend.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "state/backend.hpp"
#include "state/env.hpp"

namespace hl::ancs {
namespace {

// The phase on its way to the backend, with a number that tells a stale
// answer from the latest one.
struct InFlight {
  std::string phase;
  std::uint64_t generation = 0;
};
Global<InFlight> ANCS_PUBLISH_IN_FLIGHT;
Global<StatusPoster> POSTER_FOR_TESTING;

constexpr auto kPostTimeout = std::chrono::seconds(6);

void finish(const std::string& phase, std::uint64_t generation, bool ok) {
  bool latest = ANCS_PUBLISH_IN_FLIGHT.read([&](const InFlight& f) { return f.generation == generation; });
  if (ok && latest) ANCS_LAST_PUBLISHED.set(phase);
  ANCS_PUBLISH_IN_FLIGHT.update([&](InFlight& f) {
    if (f.generation == generation) f.phase.clear();
  });
}

void forget_published() {
  ANCS_LAST_PUBLISHED.set("");
  ANCS_PUBLISH_IN_FLIGHT.update([](InFlight& f) {
    f.phase.clear();
    ++f.generation;
  });
}

}  // namespace

void set_ancs_status(std::string phase, bool enabled, bool paired, std::optional<std::string> device_name,
                     std::optional<std::string> message) {
  AncsStatus status{std::move(phase), enabled, paired, std::move(device_name), std::move(message)};
  ANCS_STATUS.set(status);
  emit_event("ancs:status", write_compact(status));
  publish_ancs_status(status.phase);
}

AncsStatus ancs_get_status() { return ANCS_STATUS.get(); }

void publish_ancs_status(const std::string& phase) {
  if (phase != "off" && SIGNED_OUT.get()) return;
  if (ANCS_LAST_PUBLISHED.get() == phase) return;
  std::string uuid = ANCS_DEVICE_UUID.get();
  if (uuid.empty()) return;
  auto token = account_token();
  if (!token) return;
  auto generation = ANCS_PUBLISH_IN_FLIGHT.update([&](InFlight& f) -> std::optional<std::uint64_t> {
    if (f.phase == phase) return std::nullopt;  // already on its way
    f.phase = phase;
    return ++f.generation;
  });
  if (!generation) return;
  if (auto post = POSTER_FOR_TESTING.get()) {
    finish(phase, *generation, post(*token, uuid, phase));
    return;
  }
  auto spawned = try_spawn_detached("ANCS status post", [token = *token, uuid, phase, g = *generation] {
    finish(phase, g, ancs_status_post(token, uuid, phase));
  });
  if (!spawned) finish(phase, *generation, false);  // not sent: the next change tries again
}

bool ancs_status_post(const std::string& access_token, const std::string& device_uuid, const std::string& phase) {
  std::string key = supabase_publishable_key();
  if (key.empty()) return false;
  http::BackendAuth auth{supabase_url(), key, access_token};
  nlohmann::ordered_json body{{"p_device_uuid", device_uuid}, {"p_status", phase}};
  auto r = http::send(http::backend_rpc(auth, "update_ancs_status", body.dump(), kPostTimeout));
  return r && r->ok();
}

void publish_ancs_off() {
  forget_published();
  publish_ancs_status("off");
}

void republish_ancs_status() {
  std::string phase = ANCS_STATUS.get().phase;
  forget_published();
  publish_ancs_status(phase);
}

void set_ancs_toasts(bool enabled) { ANCS_TOASTS_ENABLED.set(enabled); }

void set_status_poster_for_testing(StatusPoster post) { POSTER_FOR_TESTING.set(std::move(post)); }

}  // namespace hl::ancs
