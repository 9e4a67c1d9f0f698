#pragma once

// The LAN server's route table: which route a request reaches, the checks in
// front of each route in their fixed order (path, method, body, headers, then
// the proof the route needs), how refusals of several routes rank against each
// other, the CORS policy around the table and the body limit of each route.
// Each feature declares the rows of its own routes (path, method, body, limit,
// proof, handler) in its own file; app/ registers them all at start. The
// proofs are checked here too, by run_route.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "server/lan_http.hpp"

namespace hl::server {

// The routes, in the order they are tried (a row's place in the table). The
// row of each, with its path, method, body, proof and handler, is declared by
// the feature that serves it.
enum class Route {
  health,             // health/
  pair,               // pairing/
  transfer_init,      // transfer/
  transfer_complete,  // transfer/
  transfer_abort,     // transfer/
  command,            // commands/
  download_info,      // transfer/
  download_done,      // transfer/
  clipboard_get,      // clipboard/
  clipboard_post,     // clipboard/
  mirror_view,        // mirror/
};

inline constexpr std::size_t kRouteCount = 11;

enum class BodyKind { none, any_json, envelope, object_json };

// The body limit of a route that takes no body, and of a request no route
// matches: a stray body is read and ignored.
inline constexpr std::size_t kNoBodyLimit = 64 * 1024;

// The request headers a route reads before its proof, refused as a request
// error when malformed.
enum class RouteHeaders {
  none,
  beat,        // x-hl-beat, an unsigned decimal (RoutedRequest::beat)
  clip_since,  // x-clip-since, a signed decimal (RoutedRequest::clip_since)
  websocket,   // the WebSocket upgrade's Connection, Upgrade, version and key
};

// What a request must prove before its handler runs.
enum class RouteProof {
  none,          // anyone on the LAN
  lan_token,     // a LAN token minted by the paired phone (x-hl-auth)
  sealed,        // the paired phone's device header, its body sealed under the session key
                 // (the handler opens it)
  sealed_command,  // as sealed, the body a CmdBody opened and checked before the handler
                   // (RoutedRequest::command); a PC word whose phone stopped waiting is not run
  viewer_token,  // this user's own window: loopback, an admitted origin, the viewer token
};

// What every route may know of the PC (copied from AppState at start; its id
// is this_pc_uuid(), lib/app_state.hpp).
struct RouteContext {
  std::string pc_device_name;
  std::uint16_t server_port = 0;
};

struct RoutedRequest;

// A handler after its route's proof: the pairing is the one the proof handed
// on (none for RouteProof::none and RouteProof::viewer_token). None refuses as not found.
using RouteHandler = std::function<std::optional<LanReply>(const RouteContext&, const RoutedRequest&,
                                                           const std::optional<PairingSession>&)>;

// One door of the LAN server, whole.
struct RouteRow {
  Route id;
  std::string_view name;    // for messages: "POST /clipboard"
  std::string_view method;  // "GET", "POST", "DELETE"
  std::vector<std::string_view> segments;  // "{}" stands for one non-empty segment
  bool exact;               // only one trailing "/" may follow
  BodyKind body;
  std::size_t body_limit;   // largest body read for this route, in bytes
  RouteHeaders headers = RouteHeaders::none;
  RouteProof proof = RouteProof::none;
  RouteHandler handler;     // null: answers 501 "<route> is not available in this build yet."
};
using RouteTable = std::vector<RouteRow>;

// Adds the rows (a row for a route already there replaces it); the table keeps
// the order of Route. Start-up registers every feature's rows once.
void register_routes(const RouteTable& rows);
// The registered rows in the order they are tried (a snapshot).
std::shared_ptr<const RouteTable> route_table();
// The registered row of the route, or null.
const RouteRow* route_row(const RouteTable& table, Route id);

// The request as a route's handler receives it, after path, method, body and
// headers have passed.
struct RoutedRequest {
  Route route;
  const RouteRow* row = nullptr;         // the row it passed (valid while the request is served)
  std::string param;                     // transfer_id or the command's name segment
  // Routes whose body is an Envelope: read in place, it views request->body.
  std::optional<EnvelopeView> envelope;
  std::optional<std::uint64_t> beat;     // x-hl-beat (GET /health)
  std::optional<std::int64_t> clip_since;  // x-clip-since (GET /clipboard)
  std::optional<CmdBody> command;        // RouteProof::sealed_command: the opened, checked body
  const LanRequest* request = nullptr;
};

enum class RefusalKind { not_found, method_not_allowed, request_error };

struct Refusal {
  RefusalKind kind = RefusalKind::not_found;
  int status = 404;
  std::string reason;  // the short text of the answer (empty for 404)
};

Refusal not_found();

// Path, method, body and headers of one route, in that order.
std::variant<RoutedRequest, Refusal> prepare_route(const RouteRow& row, const LanRequest& request);

// The one refusal answered when every route refused: a request error outranks
// method-not-allowed, which outranks not-found; of two request errors the higher
// status wins, on a tie the earlier one.
Refusal rank_refusals(std::span<const Refusal> refusals);
LanReply refusal_reply(const Refusal& refusal);

// The check in front of a route and its handler: a reply, or none when the
// check refused (the request then counts as not found for this route).
using RouteRunner = std::function<std::optional<LanReply>(const RoutedRequest&)>;

// The proof the row names (token check, session check and sealed body,
// viewer guard), then its handler: what the LAN server runs for a request
// that passed path, method, body and headers. A row without a handler answers
// 501 with a JSON error ("<route> is not available in this build yet.").
std::optional<LanReply> run_route(const RouteContext& context, const RoutedRequest& request);

// Tries the routes in order and answers the first that accepts, else the
// ranked refusal. No CORS here (see handle_lan_request).
LanReply route_request(const LanRequest& request, const RouteRunner& run);

// ---- CORS -------------------------------------------------------------------

// The page origins the window's web view uses, in http and https form, plus
// the development origin; and the custom-scheme origin the mirror viewer also
// admits. Set once at start-up by the shell layer; the defaults fit the
// loopback page bridge's names.
struct PageOrigins {
  std::string custom_scheme = "harborlume://localhost";
  std::string http = "http://harborlume.localhost";
  std::string https = "https://harborlume.localhost";
  std::string development = "http://localhost:1420";
};
void set_page_origins(PageOrigins origins);
PageOrigins page_origins();

// CORS: either an answer now (a preflight, or a refusal 403), or pass with the
// origin to echo in Access-Control-Allow-Origin (none without an Origin).
struct CorsPass {
  std::optional<std::string> allow_origin;
};
std::variant<LanReply, CorsPass> cors_check(const LanRequest& request);

// CORS, then the route table; the allowed origin echoed on the reply.
LanReply handle_lan_request(const LanRequest& request, const RouteRunner& run);

// ---- limits -----------------------------------------------------------------

// The largest body read for a request to this method and target: the largest
// limit among the routes whose path matches, else a small default. A larger
// body is refused with 413 before it is read.
std::size_t body_limit_for(std::string_view method, std::string_view target);

// True when the mirror viewer admits this origin (byte for byte one of the
// page origins; the development origin only in a development build, where the
// page may come from the page's own development server).
bool viewer_origin_allowed(std::string_view origin);
bool viewer_admits_development_origin();

// Decimal parsing as the headers need it: optional "+" (and "-" when signed),
// one or more digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);
std::optional<std::int64_t> parse_i64_decimal(std::string_view text);

}  // namespace hl::server
