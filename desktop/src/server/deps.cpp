/*
 * Keeps one process-wide set of replaceable functions; readers get a copy and call through that,
 * so a replacement made meanwhile does not disturb a call already under way.
 */
#include "server/deps.hpp"

#include "core/global.hpp"
#include "lib/globals.hpp"
#include "platform/random.hpp"

namespace hl::server {
ServerDeps default_server_deps() {
  ServerDeps d;
  d.now_ms = [] { return hl::unix_millis_now(); };
  d.post_notification_event = [](const std::string&) {};
  d.random_nonce = [](Nonce12& nonce) { return platform::fill_random(nonce); };
  d.restore_pairing = [](const std::string&, const std::string&) -> std::optional<RestorablePhone> {
    return std::nullopt;
  };
  return d;
}

// SERVER_DEPS: the installed functions; the defaults until start-up replaces them.
Global<ServerDeps>& server_deps_slot() {
  static Global<ServerDeps> SERVER_DEPS{default_server_deps()};
  return SERVER_DEPS;
}

ServerDeps server_deps() { return server_deps_slot().get(); }

void set_server_deps(ServerDeps deps) { server_deps_slot().set(std::move(deps)); }

void update_server_deps(const std::function<void(ServerDeps&)>& fn) { server_deps_slot().update(fn); }

std::int64_t now_seconds() {
  const std::int64_t ms = server_deps().now_ms();
  // Rounds down for times before 1970 too, where plain division would round toward zero: -1 ms
  // gives -1, -1000 gives -1 and -1001 gives -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace hl::server
