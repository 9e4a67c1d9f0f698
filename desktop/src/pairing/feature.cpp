// What pairing serves, as app/ registers it: POST /pair and the page's
// commands about the paired phone and the pairing QR code.

#include "pairing/feature.hpp"

#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "pairing/pairing.hpp"
#include "pairing/window_queries.hpp"
#include "pairing_session/pairing_session.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_http.hpp"
#include "state/lan.hpp"

namespace hl::pairing {

server::RouteTable routes() {
  using server::BodyKind, server::RouteProof;
  // The sealed pairing request proves itself inside the body (post_pair).
  return {{.id = server::Route::pair, .name = "POST /pair", .method = "POST", .segments = {"pair"}, .exact = false,
           .body = BodyKind::any_json, .body_limit = 64 * 1024, .proof = RouteProof::none,
           .handler = [](const server::RouteContext& ctx, const server::RoutedRequest& r,
                         const std::optional<PairingSession>&) -> std::optional<server::LanReply> {
             const std::string address(server::peer_address(r.request->peer.value_or("")));
             return server::lan_reply(
                 post_pair(PcIdentity{this_pc_uuid(), ctx.pc_device_name, ctx.server_port}, r.request->body, address));
           }}};
}

namespace {

Answer body_get_server_status(const CommandContext& c) {
  return get_server_status({this_pc_uuid(), c.state.lan_ip, c.state.server_port});
}

Answer body_get_connection_status(const CommandContext&) { return get_connection_status(); }
Answer body_get_connected_device_info(const CommandContext&) { return get_connected_device_info(); }
Answer body_get_paired_devices(const CommandContext&) { return get_paired_devices(); }

Answer body_get_pairing_qr(const CommandContext& c) {
  auto payload = build_pairing_qr(QR_PORT.get(), this_pc_uuid(), c.state.pc_device_name, pick_lan_ipv4());
  if (!payload) return std::unexpected(payload.error());
  return pairing_qr_object(*payload);
}

Answer body_generate_qr_code(const CommandContext& c) {
  auto payload = build_pairing_qr(QR_PORT.get(), this_pc_uuid(), c.state.pc_device_name, pick_lan_ipv4());
  if (!payload) return std::unexpected(payload.error());
  return pairing_qr_text(*payload);
}

}  // namespace

PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"get_server_status", async, {}, kState, as_task, prompt, body_get_server_status},
      {"get_connection_status", async, {}, kState, as_task, prompt, body_get_connection_status},
      {"get_connected_device_info", async, {}, kNoState, as_task, prompt, body_get_connected_device_info},
      {"get_paired_devices", async, {}, kNoState, as_task, prompt, body_get_paired_devices},
      {"get_pairing_qr", async, {}, kState, as_task, prompt, body_get_pairing_qr},
      {"generate_qr_code", async, {}, kState, as_task, prompt, body_generate_qr_code},
  };
}

AccountSteps account_steps() {
  using enum AccountTransition;
  return {
      // The pairing stays in session.json so that the next sign-in of the same
      // account brings it back.
      {sign_out, "pairing: forgotten, saved pairing kept",
       [](TransitionRun&) { pairing_session::forget(pairing_session::SavedPairing::keep); }},
      {unpair, "pairing: forgotten with its saved pairing",
       [](TransitionRun&) {
         pairing_session::forget(pairing_session::SavedPairing::drop);
         // The address was proven by this pairing's token: it holds no place
         // and no data-port range once the pairing is gone.
         phone_presence::phone_forgotten();
       }},
  };
}

}  // namespace hl::pairing
