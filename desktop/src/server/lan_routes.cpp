#include "server/lan_routes.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/global.hpp"
#include "core/encoding.hpp"
#include "logging/console.hpp"
#include "logging/unproven.hpp"
#include "platform/page_bridge.hpp"
#include "platform/random.hpp"
#include "server/deps.hpp"
#include "server/lan_auth.hpp"
#include "server/sealed.hpp"
#include "server/viewer_socket.hpp"

namespace hl::server {
namespace {

Global<MirrorViewerHandler> VIEWER_HANDLER;

// The value of one key of the target's query ("/mirror/view?token=x"), not
// decoded: the token is hexadecimal.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

bool viewer_token_presented(const LanRequest& request) {
  auto presented = query_value(request.target, "token");
  return presented && !presented->empty() && platform::tokens_equal(*presented, mirror_viewer_token());
}

LanReply not_built(const RouteRow& row) {
  nlohmann::json body = {{"error", std::string(row.name) + " is not available in this build yet."},
                         {"success", false}};
  return LanReply::json(501, body.dump());
}

std::optional<LanReply> run_handler(const RouteContext& ctx, const RoutedRequest& r,
                                    const std::optional<PairingSession>& pairing) {
  if (!r.row->handler) return not_built(*r.row);
  return r.row->handler(ctx, r, pairing);
}

// A PC word acts on the desktop the moment it runs, and the phone, once it
// has stopped waiting (its time-out, after a freeze of this program), has
// told its user the word failed and may have left it for the helper: one
// whose connection the phone has closed is not carried out. Asked last, just
// before the word would run. The envelope is still taken (and remembered), so
// that it cannot be replayed while it is fresh, and the line names the word
// only when it opened.
std::optional<LanReply> unless_still_waited(const RoutedRequest& r, const PairingSession& pairing) {
  if (r.route != Route::command || r.request->still_waited()) return std::nullopt;
  std::optional<CmdBody> body;
  if (r.envelope)
    if (auto opened = open_sealed_body<CmdBody>(*r.envelope, server_deps().now_ms())) body = std::move(*opened);
  if (body)
    out_line("⌛ Command '" + peer_text(body->cmd) + "' from " + peer_text(pairing.user_email) +
             " not carried out: the phone had stopped waiting for its answer");
  else
    note_unproven("command not waited for", "⌛ POST /command/" + peer_text(r.param) +
                                                " not carried out: its sender had stopped waiting for the answer",
                  LineSink::out_and_log);
  LanReply reply = LanReply::json(408, R"({"error":"the phone stopped waiting","success":false})");
  reply.close_after = true;
  return reply;
}

}  // namespace

void set_mirror_viewer_handler(MirrorViewerHandler handler) { VIEWER_HANDLER.set(std::move(handler)); }

MirrorViewerHandler mirror_viewer_handler() { return VIEWER_HANDLER.get(); }

std::string mirror_viewer_token() {
  static const std::string token = [] {
    std::array<std::uint8_t, 32> raw{};
    if (!platform::fill_random(raw)) return std::string();
    return hex_lower(ByteView(raw.data(), raw.size()));
  }();
  return token;
}

bool mirror_viewer_admitted(const LanRequest& request) {
  auto origin = request.header("origin");
  if (request.peer_is_loopback && origin && viewer_origin_allowed(*origin) && viewer_token_presented(request))
    return true;
  // Anyone on the LAN can ask: summed up, the origin cut.
  note_unproven("mirror viewer refused", "🔒 mirror viewer refused: remote=" + request.peer.value_or("None") +
                                             " origin=" + (origin ? "\"" + peer_text(*origin) + "\"" : std::string("None")));
  return false;
}

RouteRunner lan_route_runner(RouteContext context) {
  return [ctx = std::move(context)](const RoutedRequest& r) -> std::optional<LanReply> {
    const LanRequest& req = *r.request;
    switch (r.row->proof) {
      case RouteProof::none:
        return run_handler(ctx, r, std::nullopt);
      case RouteProof::lan_token: {
        auto pairing = require_lan_auth(req);
        if (!pairing) return std::nullopt;
        auto reply = run_handler(ctx, r, pairing);
        if (reply) reply->authenticated = true;
        return reply;
      }
      case RouteProof::sealed: {
        auto pairing = require_e2e_session(req.header("x-device-uuid"));
        if (!pairing) return std::nullopt;
        if (auto gone = unless_still_waited(r, *pairing)) return gone;
        auto reply = run_handler(ctx, r, pairing);
        // The device header alone proves nothing; a sealed body answered with
        // success opened under the session key, which only the phone holds.
        if (reply && r.envelope && reply->status / 100 == 2) reply->authenticated = true;
        return reply;
      }
      case RouteProof::viewer_token: {
        if (!mirror_viewer_admitted(req)) return std::nullopt;
        // The socket is handed on after the upgrade; without a taker, none.
        if (!mirror_viewer_handler()) return not_built(*r.row);
        // The viewer token it presented proves it this user's window; a 101
        // tells the connection to upgrade and hand the socket on.
        auto reply = run_handler(ctx, r, std::nullopt);
        if (reply && reply->status == 101) reply->authenticated = true;
        return reply;
      }
    }
    return std::nullopt;
  };
}

}  // namespace hl::server
