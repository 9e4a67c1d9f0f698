#include "server/deps.hpp"

#include <cstdlib>
#include <mutex>

#include "lib/globals.hpp"
#include "lib/runtime.hpp"
#include "platform/random.hpp"

namespace hl::server {
namespace {

std::mutex deps_mutex;

ServerDeps& deps_slot() {
  static ServerDeps deps = default_server_deps();
  return deps;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

ServerDeps default_server_deps() {
  ServerDeps d;
  d.now_ms = [] { return hl::unix_millis_now(); };
  d.send = [](const http::HttpRequest& r) { return http::send(r); };
  d.backend_url = [] { return env_text("VITE_SUPABASE_URL"); };
  d.publishable_key = [] { return env_text("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY"); };
  d.identity_key = []() -> std::expected<Key32, std::string> {
    return std::unexpected("The desktop identity key is not available.");
  };
  d.save_session = [](const PairingSession&) {};
  d.post_notification_event = [](const std::string&) {};
  d.battery = [] { return BatteryReading{}; };
  d.random_nonce = [](Nonce12& nonce) { return platform::fill_random(nonce); };
  d.spawn = [](std::function<void()> task) { spawn_blocking(std::move(task)); };
  return d;
}

ServerDeps server_deps() {
  std::lock_guard lock(deps_mutex);
  return deps_slot();
}

void set_server_deps(ServerDeps deps) {
  std::lock_guard lock(deps_mutex);
  deps_slot() = std::move(deps);
}

void update_server_deps(const std::function<void(ServerDeps&)>& fn) {
  std::lock_guard lock(deps_mutex);
  fn(deps_slot());
}

std::int64_t now_seconds() {
  const std::int64_t ms = server_deps().now_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::optional<std::string> account_token() {
  auto session = AUTH_SESSION.get();
  if (!session || session->jwt.empty()) return std::nullopt;
  return session->jwt;
}

std::optional<std::string> account_user_id() {
  auto session = AUTH_SESSION.get();
  if (!session || session->user_id.empty()) return std::nullopt;
  return session->user_id;
}

}  // namespace hl::server
