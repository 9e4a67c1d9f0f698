/*
 * Turns a LAN request into a reply by trying it against a table of route rows. handle_lan_request
 * settles the page origin first; route_request then walks the rows, where prepare_route checks
 * path, method, body and headers, and the runner it is given does the rest; run_route checks the
 * row's proof and calls its handler. A row that refuses, or a runner that returns nothing, leaves
 * a refusal behind and the next row is tried; the strongest refusal answers when no row did. The
 * table and the page origins are shared state, and rows must be registered before a handler can be
 * set on them.
 */
#include "server/routes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/global.hpp"
#include "logging/console.hpp"
#include "logging/unproven.hpp"
#include "server/deps.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_routes.hpp"
#include "server/sealed.hpp"
#include "server/viewer_socket.hpp"
#include "server/wire.hpp"

namespace hl::server {
namespace {

// The table behind the pointer is never changed in place: writers copy it, change the copy and
// swap the pointer, so a request keeps the table it began with. Null until the first registration.
Global<std::shared_ptr<const RouteTable>> ROUTES;

// Matches the path against the route's segments; the {} segment's text on a
// match ("" when the route has none).
std::optional<std::string> match_path(const RouteRow& spec, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  std::string param;
  // At the top of each round `rest` starts at a segment, without its slash. For the segments "a",
  // "{}" and the path "/a/b": piece "a" matches and leaves "/b", the slash is dropped, piece "b"
  // becomes the parameter and `rest` ends empty.
  for (std::size_t i = 0; i < spec.segments.size(); ++i) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (spec.segments[i] == "{}") {
      // A parameter must have text: "/a/" does not match "a", "{}".
      if (piece.empty()) return std::nullopt;
      param = std::string(piece);
    } else if (piece != spec.segments[i]) {
      return std::nullopt;
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);  // "" or "/..."
    if (i + 1 < spec.segments.size()) {
      // The path ended while the route still has segments to match.
      if (rest.empty()) return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  // An exact route tolerates one trailing slash and nothing more. Any other route matches as a
  // prefix of whole segments: "a" takes "/a/b/c" but not "/ab", whose first piece is "ab".
  if (spec.exact && !(rest.empty() || rest == "/")) return std::nullopt;
  return param;
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Refusal request_error(int status, std::string reason) {
  return {RefusalKind::request_error, status, std::move(reason)};
}

// A Content-Type other than application/json (parameters allowed) refuses;
// a missing one counts as JSON.
bool content_type_is_json(const LanRequest& request) {
  auto value = request.header("content-type");
  if (!value) return true;
  // With no ';' the find gives npos and the whole value is taken; "application/json;
  // charset=utf-8" is cut to "application/json". A header that is present but empty is not JSON.
  std::string_view mime = trim(std::string_view(*value).substr(0, value->find(';')));
  return iequals(mime, "application/json");
}

// Reads the whole text as one decimal number: at most one sign, then digits only, so spaces, a
// lone sign and an empty text give nullopt. A leading '+' is accepted even where a minus is not.
// The unsigned branch does not look at the sign, so an unsigned Int goes with allow_minus false.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Parse the magnitude as unsigned so that the signed minimum fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // A magnitude above 2^64 - 1 ends here, as from_chars reports it out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_signed_v<Int>) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (negative) {
      // The negative side reaches one further than the positive. For 64 bits max is
      // 9223372036854775807, so a magnitude of 9223372036854775808 is allowed here and returned as
      // the minimum itself, since it has no positive counterpart to negate.
      if (magnitude > max + 1) return std::nullopt;
      return magnitude == max + 1 ? std::numeric_limits<Int>::min() : -static_cast<Int>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<Int>(magnitude);
  } else {
    return static_cast<Int>(magnitude);
  }
}

// An empty result means "go on", both for a header that is absent (`out` stays as it was) and for
// one that parsed (`out` is set). Only a header that is present and malformed refuses.
template <class Int>
std::optional<Refusal> read_number_header(const LanRequest& request, std::string_view name, bool is_signed,
                                          std::optional<Int>& out) {
  auto value = request.header(name);
  if (!value) return std::nullopt;
  std::optional<Int> parsed;
  if (visible_ascii(*value)) parsed = parse_decimal<Int>(*value, is_signed);
  if (!parsed) return request_error(400, "Invalid request header \"" + std::string(name) + "\"");
  out = parsed;
  return std::nullopt;
}

Global<PageOrigins> PAGE_ORIGINS;

// Both lists serve twice: cors_check tests a preflight against them and then sends them back whole
// in its answer. Methods are compared exactly, header names without regard to case.
constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr std::array<std::string_view, 11> kAllowedHeaders = {
    "Content-Type",    "Authorization", "X-Device-UUID", "X-History-Record-ID", "Content-Range",  "X-HL-Worker",
    "X-HL-CRC32",      "X-HL-Transfer-Id", "X-HL-Filename", "X-HL-Total-Size", "X-HL-History-Id"};

std::string joined(std::span<const std::string_view> items) {
  std::string out;
  for (auto item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

bool cors_origin_allowed(std::string_view origin) {
  const PageOrigins o = page_origins();
  return origin == o.http || origin == o.https || origin == o.development;
}

LanReply forbidden(std::string reason) { return LanReply::text(403, "CORS request forbidden: " + std::move(reason)); }

// ---- the proofs in front of the routes ------------------------------------

LanReply not_built(const RouteRow& row) {
  // A row registered without a handler answers 501, which tells a known but unfilled route from an
  // unknown path's 404.
  nlohmann::json body = {{"error", std::string(row.name) + " is not available in this build yet."},
                         {"success", false}};
  return LanReply::json(501, body.dump());
}

// The handler may itself return nullopt, which route_request counts as not found before it tries
// the next row.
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
LanReply not_waited_for(const RoutedRequest& r, const CmdBody* body, const PairingSession& pairing) {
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

// The sealed command's proof: the paired phone's device header, then its body
// opened and checked once (server/sealed.hpp); the handler gets the body.
std::optional<LanReply> run_sealed_command(const RouteContext& ctx, const RoutedRequest& r) {
  auto pairing = require_e2e_session(r.request->header("x-device-uuid"));
  // Without a session for the device header or without an envelope the route declines, and
  // route_request treats it as not found.
  if (!pairing || !r.envelope) return std::nullopt;
  // The clock is read once, so that the envelope is judged and its refusal worded for the same
  // moment.
  const std::int64_t now = server_deps().now_ms();
  auto body = open_command_body(*r.envelope, now);
  if (!r.request->still_waited()) return not_waited_for(r, body ? &*body : nullptr, *pairing);
  if (!body) return lan_reply(command_refusal(body.error(), *r.envelope, now));
  // The request came in const, so the opened body goes into a copy; the copy's row and request
  // pointers still refer to the caller's objects.
  RoutedRequest opened = r;
  opened.command = std::move(*body);
  auto reply = run_handler(ctx, opened, pairing);
  // The device header alone proves nothing; the body opened under the session
  // key, which only the phone holds.
  if (reply && reply->status / 100 == 2) reply->authenticated = true;
  return reply;
}

}  // namespace

// Merges the rows into the present table, so modules can register in separate calls. A row
// replaces an earlier one with the same id, its handler included; within one call the last of a
// repeated id stays.
void register_routes(const RouteTable& rows) {
  ROUTES.update([&](std::shared_ptr<const RouteTable>& current) {
    RouteTable next = current ? *current : RouteTable{};
    for (const RouteRow& row : rows) {
      std::erase_if(next, [&](const RouteRow& r) { return r.id == row.id; });
      next.push_back(row);
    }
    // route_request tries rows in table order; sorting by id makes that order independent of which
    // registration came first.
    std::ranges::stable_sort(next, {}, &RouteRow::id);
    current = std::make_shared<const RouteTable>(std::move(next));
  });
}

// Never returns null: before any registration the caller gets an empty table.
std::shared_ptr<const RouteTable> route_table() {
  auto table = ROUTES.get();
  return table ? table : std::make_shared<const RouteTable>();
}

// The pointer leads into `table` and is good only as long as that table is held; null when no row
// has the id.
const RouteRow* route_row(const RouteTable& table, Route id) {
  for (const RouteRow& row : table)
    if (row.id == id) return &row;
  return nullptr;
}

// Works only on rows already registered: without a table, or without a row for this route, the
// handler is dropped silently.
void set_route_handler(Route route, RouteHandler handler) {
  ROUTES.update([&](std::shared_ptr<const RouteTable>& current) {
    if (!current) return;
    RouteTable next = *current;
    for (RouteRow& row : next)
      if (row.id == route) row.handler = handler;
    current = std::make_shared<const RouteTable>(std::move(next));
  });
}

void clear_routes_for_testing() { ROUTES.set(nullptr); }

Refusal not_found() { return {RefusalKind::not_found, 404, ""}; }

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  return parse_decimal<std::uint64_t>(text, false);
}
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) {
  return parse_decimal<std::int64_t>(text, true);
}

// The checks run from path to method to body to headers, and the first to fail names the refusal.
// The routed request points to both `spec` and `request`, so both must outlive it.
std::variant<RoutedRequest, Refusal> prepare_route(const RouteRow& spec, const LanRequest& request) {
  auto param = match_path(spec, request.path());
  if (!param) return not_found();
  if (request.method != spec.method) return Refusal{RefusalKind::method_not_allowed, 405, "HTTP method not allowed"};

  RoutedRequest routed{.route = spec.id, .row = &spec, .param = std::move(*param), .request = &request};
  if (spec.body != BodyKind::none) {
    if (!content_type_is_json(request)) return request_error(415, "Unsupported Media Type");
    if (spec.body == BodyKind::envelope) {
      // Only the envelope's form is checked here; it is opened later, once the row's proof is
      // being checked.
      auto envelope = envelope_from_json(request.body);
      if (!envelope) return request_error(400, "Request body deserialize error: " + envelope.error());
      routed.envelope = std::move(*envelope);
    } else if (auto shape = check_json_body(request.body, spec.body == BodyKind::object_json); !shape) {
      return request_error(400, "Request body deserialize error: " + shape.error());
    }
  }
  if (spec.headers == RouteHeaders::beat) {
    if (auto bad = read_number_header(request, "x-hl-beat", false, routed.beat)) return *bad;
  } else if (spec.headers == RouteHeaders::clip_since) {
    if (auto bad = read_number_header(request, "x-clip-since", true, routed.clip_since)) return *bad;
  } else if (spec.headers == RouteHeaders::websocket) {
    auto connection = request.header("connection");
    bool names_upgrade = false;
    if (connection) {
      std::string_view rest = *connection;
      // Connection is a comma-separated list, so "keep-alive, Upgrade" is cut into "keep-alive"
      // and " Upgrade", and the trimmed second piece matches. A header that lacks the word is
      // refused below like a missing one.
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (iequals(trim(rest.substr(0, comma)), "upgrade")) names_upgrade = true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
    auto upgrade = request.header("upgrade");
    auto version = request.header("sec-websocket-version");
    auto key = request.header("sec-websocket-key");
    if (!names_upgrade) return request_error(400, "Missing request header \"connection\"");
    if (!upgrade || !iequals(*upgrade, "websocket")) return request_error(400, "Missing request header \"upgrade\"");
    if (!version || *version != "13") return request_error(400, "Invalid request header \"sec-websocket-version\"");
    if (!key) return request_error(400, "Missing request header \"sec-websocket-key\"");
  }
  return routed;
}

// Picks the refusal of the row that came closest to fitting: a request error beats a wrong method,
// which beats not found. Among request errors the higher status wins, and the earlier one on a
// tie: 404, 405, 400, 415 moves from one to the next and ends at 415. No refusals at all give 404.
Refusal rank_refusals(std::span<const Refusal> refusals) {
  auto rank = [](const Refusal& r) {
    switch (r.kind) {
      case RefusalKind::request_error: return 2;
      case RefusalKind::method_not_allowed: return 1;
      case RefusalKind::not_found: return 0;
    }
    return 0;
  };
  Refusal best = not_found();
  for (const Refusal& r : refusals) {
    const int a = rank(r);
    const int b = rank(best);
    if (a > b || (a == b && a == 2 && r.status > best.status)) best = r;
  }
  return best;
}

LanReply refusal_reply(const Refusal& refusal) {
  if (refusal.kind == RefusalKind::not_found) return LanReply::empty(404);
  return LanReply::text(refusal.status, refusal.reason);
}

// Replies with the first row whose checks pass and whose runner returns a reply.
LanReply route_request(const LanRequest& request, const RouteRunner& run) {
  std::vector<Refusal> refusals;
  const auto table = route_table();  // held while the handler runs: routed.row points into it
  for (const RouteRow& spec : *table) {
    auto prepared = prepare_route(spec, request);
    if (auto* refusal = std::get_if<Refusal>(&prepared)) {
      refusals.push_back(std::move(*refusal));
      continue;
    }
    if (auto reply = run(std::get<RoutedRequest>(prepared))) return std::move(*reply);
    // A runner that returns nothing, as run_route does for a failed proof, is recorded as a plain
    // 404, so the caller is not told that a proof was lacking. Later rows still get their turn.
    refusals.push_back(not_found());
  }
  return refusal_reply(rank_refusals(refusals));
}

void set_page_origins(PageOrigins origins) {
  PAGE_ORIGINS.set(std::move(origins));
}

PageOrigins page_origins() {
  return PAGE_ORIGINS.get();
}

bool viewer_admits_development_origin() {
#ifdef HL_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

// Differs from cors_origin_allowed in two ways: the custom scheme is admitted, and the development
// origin only in a development build.
bool viewer_origin_allowed(std::string_view origin) {
  const PageOrigins o = page_origins();
  if (origin == o.custom_scheme || origin == o.http || origin == o.https) return true;
  return viewer_admits_development_origin() && origin == o.development;
}

// A LanReply result ends the request here; a CorsPass lets it go on to the routes, carrying the
// origin to name in the reply. A request without an Origin header passes with none to name.
std::variant<LanReply, CorsPass> cors_check(const LanRequest& request) {
  auto origin = request.header("origin");
  if (!origin) return CorsPass{};
  if (!cors_origin_allowed(*origin)) return forbidden("origin not allowed");
  // An OPTIONS request from an allowed origin is always taken as a preflight and never reaches the
  // routes.
  if (request.method != "OPTIONS") return CorsPass{*origin};

  auto method = request.header("access-control-request-method");
  if (!method || std::ranges::find(kAllowedMethods, *method) == kAllowedMethods.end())
    return forbidden("request-method not allowed");
  if (auto names = request.header("access-control-request-headers")) {
    std::string_view rest = *names;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = trim(rest.substr(0, comma));
      // `rest` moves on before the empty name is skipped; the other way round, a stray comma would
      // loop forever.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (name.empty()) continue;
      if (std::ranges::none_of(kAllowedHeaders, [&](std::string_view allowed) { return iequals(allowed, name); }))
        return forbidden("header not allowed: " + std::string(name));
    }
  }
  LanReply reply = LanReply::empty(200);
  reply.headers = {{"Access-Control-Allow-Origin", *origin},
                   {"Access-Control-Allow-Methods", joined(kAllowedMethods)},
                   {"Access-Control-Allow-Headers", joined(kAllowedHeaders)}};
  return reply;
}

LanReply handle_lan_request(const LanRequest& request, const RouteRunner& run) {
  auto cors = cors_check(request);
  if (auto* answer = std::get_if<LanReply>(&cors)) return std::move(*answer);
  LanReply reply = route_request(request, run);
  // Added to whatever route_request returned, refusals included, since a browser lets a page read
  // a cross-origin reply only when this header is there.
  if (auto& origin = std::get<CorsPass>(cors).allow_origin) reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  return reply;
}

// The query is cut off first, as the rows match paths alone. The method is not looked at, so rows
// that share a path are all counted and the largest limit wins: limits of 1000 and 8000 give 8000.
// A path that no row matches gets kNoBodyLimit.
std::size_t body_limit_for(std::string_view /*method*/, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<std::size_t> limit;
  const auto table = route_table();
  for (const RouteRow& spec : *table)
    if (match_path(spec, path)) limit = std::max(limit.value_or(0), spec.body_limit);
  return limit.value_or(kNoBodyLimit);
}

// Checks the row's proof before its handler runs. An empty result means the proof failed or the
// handler declined.
std::optional<LanReply> run_route(const RouteContext& ctx, const RoutedRequest& r) {
  const LanRequest& req = *r.request;
  switch (r.row->proof) {
    case RouteProof::none:
      return run_handler(ctx, r, std::nullopt);
    case RouteProof::lan_token: {
      auto pairing = require_lan_auth(req);
      if (!pairing) return std::nullopt;
      auto reply = run_handler(ctx, r, pairing);
      // The token was checked before the handler ran, so any reply counts as authenticated,
      // whatever its status; the sealed routes below need a 2xx as well.
      if (reply) reply->authenticated = true;
      return reply;
    }
    case RouteProof::sealed: {
      auto pairing = require_e2e_session(req.header("x-device-uuid"));
      if (!pairing) return std::nullopt;
      auto reply = run_handler(ctx, r, pairing);
      // The device header alone proves nothing; a sealed body answered with
      // success opened under the session key, which only the phone holds.
      if (reply && r.envelope && reply->status / 100 == 2) reply->authenticated = true;
      return reply;
    }
    case RouteProof::sealed_command:
      return run_sealed_command(ctx, r);
    case RouteProof::viewer_token: {
      // Admission comes before the test for a taker, so that only an admitted viewer can see the
      // 501.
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
}

}  // namespace hl::server
