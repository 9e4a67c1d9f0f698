/*
 * Adapts routed LAN requests to the command and clipboard functions and turns their RouteReply
 * into the server's reply type. A handler returns nullopt, leaving the reply to the server, when
 * what it needs is absent. The rest fills callback slots through which other modules are reached.
 */
#include "commands/wiring.hpp"

#include "clipboard/listener.hpp"
#include "clipboard/routes.hpp"
#include "commands/handler.hpp"
#include "lib/hooks.hpp"
#include "notifications/status_events.hpp"
#include "server/deps.hpp"
#include "server/lan_routes.hpp"
#include "ui_commands/neighbours.hpp"

namespace hl {

namespace {

// The empty body decides the form: {204, ""} becomes a reply without content, while {409, "{...}"}
// is sent as JSON with its status kept.
server::LanReply to_lan(const RouteReply& r) {
  return r.body.empty() ? server::LanReply::empty(r.status) : server::LanReply::json(r.status, r.body);
}

}  // namespace

void install_pc_control() {
  using server::Route;
  server::set_route_handler(Route::command, [](const server::RouteContext&, const server::RoutedRequest& r,
                                               const std::optional<PairingSession>& pairing)
                                                -> std::optional<server::LanReply> {
    // Both optionals are dereferenced below, so this test has to come first.
    if (!r.envelope || !pairing) return std::nullopt;
    return to_lan(post_command(*r.envelope, *pairing));
  });
  server::set_route_handler(Route::clipboard_post, [](const server::RouteContext&, const server::RoutedRequest& r,
                                                      const std::optional<PairingSession>& pairing)
                                                       -> std::optional<server::LanReply> {
    if (!r.envelope || !pairing) return std::nullopt;
    return to_lan(post_clipboard(*r.envelope));
  });
  server::set_route_handler(Route::clipboard_get, [](const server::RouteContext&, const server::RoutedRequest& r,
                                                     const std::optional<PairingSession>& pairing)
                                                      -> std::optional<server::LanReply> {
    // Reading needs no envelope, so the pairing alone is required here.
    if (!pairing) return std::nullopt;
    return to_lan(get_clipboard(r.clip_since));
  });
  server::update_server_deps([](server::ServerDeps& deps) {
    deps.post_notification_event = [](const std::string& kind) { post_notification_event(kind); };
  });
  // The phone's sign-out and "mirror_stop" reach notification and screen
  // mirroring through the command layer's slots, which those modules fill.
  update_command_deps([](CommandDeps& deps) {
    // The result is dropped on purpose: the slot returns nothing, so a failed send does not reach
    // the caller.
    deps.send_ancs_disable = [] { (void)ui_commands::send_ancs_command(ui_commands::AncsCommandCode::disable); };
    deps.end_mirror_session = [] { ui_commands::end_mirror_session(); };
  });
  // The settings arrive by value and are moved on, so the listener gets its own handle.
  hooks::start_clipboard_listener.set([](SharedSettings settings) { start_clipboard_listener(std::move(settings)); });
}

}  // namespace hl
