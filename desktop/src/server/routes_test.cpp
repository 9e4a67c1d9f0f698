#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/features.hpp"

namespace hl::server {
namespace {

// The program's rows, as start-up registers them (the runners below stand in
// for the proofs and handlers).
void register_program_rows() { register_routes(app::lan_routes()); }

LanRequest req(std::string method, std::string target, HeaderList headers = {}, std::string body = "") {
  return {.method = std::move(method), .target = std::move(target), .headers = std::move(headers),
          .body = std::move(body), .peer = std::nullopt, .peer_is_loopback = false};
}

// Has the shape of an Envelope, which is what the body check asks for; nothing here opens it.
// HandlerSeesParsedHeadersAndEnvelope relies on the ts of 1 and the seq of 2.
const std::string kEnvelope = R"({"n":"AAAAAAAAAAAAAAAA","c":"AAAA","ts":1,"seq":2})";

// A runner that accepts every route except the refused ones and answers the
// route's name, so a test sees which route a request reached.
RouteRunner runner(std::set<Route> refused = {}) {
  // The set is captured by copy, since the returned function outlives the parameter.
  return [refused](const RoutedRequest& r) -> std::optional<LanReply> {
    // None counts as not found for this route, so route_request goes on to the next row and ranks
    // this refusal with the others.
    if (refused.contains(r.route)) return std::nullopt;
    // The bar splits the row's name from the captured segment: /command/lock gives "POST
    // /command/{name}|lock", while a route without a "{}" segment ends in a bare bar, as in "GET
    // /health|".
    return LanReply::json(200, std::string(r.row->name) + "|" + r.param);
  };
}

// One request and the answer expected for it; refused lists the routes whose runner answers none.
struct RoutingCase {
  std::string method, target;
  HeaderList headers;
  std::string body;
  std::set<Route> refused;
  int status;
  // The loop skips the body comparison for "*"; an empty string is compared like other text, so
  // the 404 rows require an empty body.
  std::string body_out;  // expected reply body ("" to skip for refusals with reason text)
};

TEST(RouteTable, RoutesAndRefusalsRankAsSpecified) {
  // Registering again replaces the same rows, so a test can do this itself and run alone or after
  // others in the same process.
  register_program_rows();
  // Names the routes one by one, so a route added to the enum must be added here too, or it would
  // still accept in the cases meant to be refused throughout.
  const std::set<Route> all_refused = {Route::health,       Route::pair,          Route::transfer_init,
                                       Route::transfer_complete, Route::transfer_abort, Route::command,
                                       Route::download_info, Route::download_done, Route::clipboard_get,
                                       Route::clipboard_post, Route::mirror_view};
  // The upgrade headers GET /mirror/view checks before its proof: the same request without them is
  // a 400. The mixed-case "WebSocket" and the list in Connection show that values are matched as
  // tokens, ignoring case.
  const HeaderList ws = {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"},
                         {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "x3JJHMbDL1EzLkh9GBhXDw=="}};
  // Neighbouring rows differ in one detail to pin one rule. /health takes further segments, while
  // /transfer/init allows just a trailing slash. /command/ is a 404 because "{}" needs a non-empty
  // segment. An envelope may be an array in field order, but a ts given as the string "1" is a
  // 400. A wrong content type gives 415 even when the body is not JSON either. The value -5 is
  // refused for the unsigned x-hl-beat and accepted for the signed x-clip-since.
  const std::vector<RoutingCase> cases = {
      {"GET", "/health", {}, "", {}, 200, "GET /health|"},
      {"GET", "/health/anything", {}, "", {}, 200, "GET /health|"},
      {"GET", "/health?x=1", {}, "", {}, 200, "GET /health|"},
      {"GET", "/healthz", {}, "", {}, 404, ""},
      {"POST", "/pair/x", {}, "{}", {}, 200, "POST /pair|"},
      {"POST", "/pair", {}, "not json", {}, 400, "*"},
      // A body of any JSON value is no record: a key given twice is no error.
      {"POST", "/pair", {}, R"({"phone_uuid":"a","phone_uuid":"b","x":{"k":1,"k":2}})", {}, 200, "POST /pair|"},
      {"POST", "/download_done", {}, R"({"transfer_id":"a","transfer_id":"b"})", {}, 200, "POST /download_done|"},
      {"POST", "/pair", {}, R"({"a":1,"a":)", {}, 400, "*"},
      // Bodies the phone sends, longer than a short string.
      {"POST", "/pair", {}, R"({"a":"xyzxyzxyz"})", {}, 200, "POST /pair|"},
      {"POST", "/download_done", {}, R"({"transfer_id":"6f1c2a4e-0b7d-4c39-9d8e-2f5a7b1c3d4e"})", {}, 200,
       "POST /download_done|"},
      // A record body still refuses one.
      {"POST", "/transfer/init", {}, R"({"filename":"a","filename":"b"})", {}, 400, "*"},
      {"POST", "/transfer/init", {}, "{}", {}, 200, "POST /transfer/init|"},
      {"POST", "/transfer/init/", {}, "{}", {}, 200, "POST /transfer/init|"},
      {"POST", "/transfer/init/x", {}, "{}", {}, 404, ""},
      {"POST", "/transfer/abc/complete", {}, "", {}, 200, "POST /transfer/{transfer_id}/complete|abc"},
      {"DELETE", "/transfer/abc", {}, "", {}, 200, "DELETE /transfer/{transfer_id}|abc"},
      {"DELETE", "/transfer/abc/complete", {}, "", {}, 405, "*"},
      {"POST", "/command", {}, kEnvelope, {}, 404, ""},
      {"POST", "/command/", {}, kEnvelope, {}, 404, ""},
      {"POST", "/command/lock", {}, kEnvelope, {}, 200, "POST /command/{name}|lock"},
      {"POST", "/command/lock", {}, "not json", {}, 400, "*"},
      {"POST", "/command/lock", {{"Content-Type", "text/plain"}}, "not json", {}, 415, "*"},
      {"POST", "/command/lock", {{"Content-Type", "application/json; charset=utf-8"}}, kEnvelope, {}, 200,
       "POST /command/{name}|lock"},
      {"POST", "/command/lock", {}, R"({"n":"a","c":"b","ts":"1","seq":2})", {}, 400, "*"},
      {"POST", "/command/lock", {}, R"(["a","b",1,2])", {}, 200, "POST /command/{name}|lock"},
      {"GET", "/download_info", {}, "", all_refused, 404, ""},
      {"GET", "/download_info?x=1", {}, "", {}, 200, "GET /download_info|"},
      // GET /clipboard refused by its check: POST /clipboard refuses the same
      // path by method, which outranks not found.
      {"GET", "/clipboard", {}, "", all_refused, 405, "*"},
      {"POST", "/clipboard", {}, kEnvelope, all_refused, 405, "*"},
      // POST /transfer/init refused: DELETE /transfer/{transfer_id} matches "init".
      {"POST", "/transfer/init", {}, "{}", all_refused, 405, "*"},
      {"GET", "/health", {{"x-hl-beat", "abc"}}, "", {}, 400, "*"},
      {"GET", "/health", {{"x-hl-beat", "-5"}}, "", {}, 400, "*"},
      {"GET", "/clipboard", {{"x-clip-since", "-5"}}, "", {}, 200, "GET /clipboard|"},
      {"GET", "/clipboard", {{"x-clip-since", "5x"}}, "", {}, 400, "*"},
      {"GET", "/mirror/view", {}, "", {}, 400, "*"},
      {"GET", "/mirror/view", ws, "", {}, 200, "GET /mirror/view|"},
      {"GET", "/mirror/view/x", ws, "", {}, 404, ""},
      {"POST", "/mirror/view", ws, "", {}, 405, "*"},
      {"PUT", "/pair", {}, "{}", {}, 405, "*"},
      {"GET", "/nothing", {}, "", {}, 404, ""},
      {"GET", "", {}, "", {}, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Calls the table directly, so no CORS check or echoed header takes part.
    LanReply reply = route_request(req(c.method, c.target, c.headers, c.body), runner(c.refused));
    EXPECT_EQ(reply.status, c.status);
    if (c.body_out != "*") {
      EXPECT_EQ(reply.body, c.body_out);
    }
    // A 404 carries no content type as well as no body, whether the path is unknown or the runner
    // refused.
    if (c.status == 404) {
      EXPECT_TRUE(reply.content_type.empty());
    }
  }
}

// Feeds rank_refusals lists built by hand, so the ranking is tested without the route table.
TEST(RouteTable, RankingPrefersRequestErrorsByStatusThenOrder) {
  const Refusal nf = not_found();
  const Refusal mna{RefusalKind::method_not_allowed, 405, "m"};
  const Refusal bad1{RefusalKind::request_error, 400, "first"};
  const Refusal bad2{RefusalKind::request_error, 400, "second"};
  const Refusal media{RefusalKind::request_error, 415, "media"};
  struct Case {
    std::vector<Refusal> in;
    int status;
    std::string reason;
  };
  // Kind is weighed before status: {mna, bad1} answers 400 although 405 is the larger number.
  // Status decides between request errors, so 415 wins from the middle of its list, and order
  // settles the tie of the two 400s. An empty list falls back to 404.
  const std::vector<Case> cases = {
      {{}, 404, ""},
      {{nf, nf}, 404, ""},
      {{nf, mna, nf}, 405, "m"},
      {{mna, bad1}, 400, "first"},
      {{bad1, bad2}, 400, "first"},
      {{bad1, media, bad2}, 415, "media"},
  };
  for (const auto& c : cases) {
    Refusal r = rank_refusals(c.in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(RouteTable, HandlerSeesParsedHeadersAndEnvelope) {
  register_program_rows();
  std::optional<RoutedRequest> seen;
  // Accepts whatever route reaches it and keeps a copy of the routed request. The copy's request
  // pointer refers to a temporary that is gone once route_request's statement ends, so the checks
  // below read just the parsed numbers.
  auto capture = [&](const RoutedRequest& r) -> std::optional<LanReply> {
    seen = r;
    return LanReply::empty(200);
  };
  // The header name in another case and the leading "+" must both be accepted, giving 2500.
  route_request(req("GET", "/health", {{"X-HL-Beat", "+2500"}}), capture);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->beat, 2500u);
  // The lowest i64 has no positive counterpart in i64, so a parser that read the digits first and
  // negated afterwards would fail here.
  route_request(req("GET", "/clipboard", {{"x-clip-since", "-9223372036854775808"}}), capture);
  EXPECT_EQ(seen->clip_since, INT64_MIN);
  route_request(req("POST", "/clipboard", {}, kEnvelope), capture);
  ASSERT_TRUE(seen->envelope);
  EXPECT_EQ(seen->envelope->ts, 1);
  EXPECT_EQ(seen->envelope->seq, 2u);
}

// For a case that passes, allow_origin is the origin to echo, empty when the request had none; for
// an answered preflight it is the header's value.
struct CorsCase {
  std::string name;
  std::string method;
  HeaderList headers;
  int status;           // 0: passes to the routes
  std::string allow_origin;
};

TEST(Cors, PreflightsAndOrigins) {
  const std::string dev = "http://localhost:1420";
  // The custom scheme is refused here although viewer_origin_allowed admits it: the two lists
  // differ on purpose of the route. A preflight fails if its origin, its method or a requested
  // header is not allowed, or if it names no method.
  const std::vector<CorsCase> cases = {
      {"no origin passes", "GET", {}, 0, ""},
      {"allowed origin passes and is echoed", "GET", {{"Origin", dev}}, 0, dev},
      {"https page origin passes", "GET", {{"Origin", "https://harborlume.localhost"}}, 0,
       "https://harborlume.localhost"},
      {"other origin refused", "GET", {{"Origin", "http://evil.example"}}, 403, ""},
      {"custom scheme is the viewer's only", "GET", {{"Origin", "harborlume://localhost"}}, 403, ""},
      {"preflight answered",
       "OPTIONS",
       {{"Origin", dev}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, x-device-uuid"}},
       200,
       dev},
      {"preflight asking for x-hl-auth refused",
       "OPTIONS",
       {{"Origin", dev}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "x-hl-auth"}},
       403,
       ""},
      {"preflight with a method not allowed", "OPTIONS",
       {{"Origin", dev}, {"Access-Control-Request-Method", "PATCH"}}, 403, ""},
      {"preflight without a method", "OPTIONS", {{"Origin", dev}}, 403, ""},
      {"preflight from another origin", "OPTIONS",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = cors_check(req(c.method, "/health", c.headers));
    if (c.status == 0) {
      // Asserted first because std::get throws when the variant holds the other type.
      ASSERT_TRUE(std::holds_alternative<CorsPass>(result));
      EXPECT_EQ(std::get<CorsPass>(result).allow_origin.value_or(""), c.allow_origin);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LanReply>(result));
    const LanReply& reply = std::get<LanReply>(result);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      // Wraps the reply's headers in a request to borrow its lookup by name, which the lower-case
      // names below rely on.
      LanRequest as_request{.method = "", .target = "", .headers = reply.headers};
      EXPECT_EQ(as_request.header("access-control-allow-origin"), c.allow_origin);
      EXPECT_NE(as_request.header("access-control-allow-headers")->find("X-Device-UUID"), std::string::npos);
      EXPECT_EQ(as_request.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
      // Without this header a browser withholds the response from a page that sent the request
      // with credentials.
      EXPECT_FALSE(as_request.header("access-control-allow-credentials"));
    }
  }
}

// Goes through handle_lan_request, where the origin passed by cors_check is put on the route's
// reply; the runner's reply adds no header of its own, hence the count of one.
TEST(Cors, AllowedOriginIsEchoedOnTheRoutedReply) {
  register_program_rows();
  LanReply reply = handle_lan_request(req("GET", "/health", {{"Origin", "http://localhost:1420"}}), runner());
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.headers.size(), 1u);
  EXPECT_EQ(reply.headers[0].second, "http://localhost:1420");
}

TEST(Limits, BodyLimitFollowsTheRoute) {
  register_program_rows();
  // 64 MiB, or 67108864 bytes, against 64 KiB for /pair, whose query string must not hinder the
  // match. /transfer/init also fits the path of DELETE /transfer/{transfer_id}, and the larger
  // limit counts. The last path matches no route and gets kNoBodyLimit.
  EXPECT_EQ(body_limit_for("POST", "/clipboard"), 64u * 1024 * 1024);
  EXPECT_EQ(body_limit_for("POST", "/pair?x"), 64u * 1024);
  EXPECT_EQ(body_limit_for("POST", "/transfer/init"), 1024u * 1024);
  EXPECT_EQ(body_limit_for("POST", "/command/lock"), 256u * 1024);
  EXPECT_EQ(body_limit_for("GET", "/anything/else"), 64u * 1024);
}

TEST(Limits, ViewerOriginsIncludeTheCustomScheme) {
  EXPECT_TRUE(viewer_origin_allowed("harborlume://localhost"));
  // The development origin only in a development (Debug) build.
  EXPECT_EQ(viewer_origin_allowed("http://localhost:1420"), viewer_admits_development_origin());
  // One digit off the development port: origins are compared whole, not by host or prefix.
  EXPECT_FALSE(viewer_origin_allowed("http://localhost:1421"));
  EXPECT_FALSE(viewer_origin_allowed(""));
}

TEST(Decimal, ParsesLikeTheHeaders) {
  // Expected results of the unsigned and the signed parser for the same text; none means refused.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> s;
  };
  // Leading zeros stay decimal, so "007" is 7. The long numbers sit on both sides of a type's
  // limit: 18446744073709551615 fits u64, and one more must be refused, not wrapped to 0.
  const std::vector<Case> cases = {
      {"0", 0u, 0},
      {"+7", 7u, 7},
      {"-7", std::nullopt, -7},
      {"007", 7u, 7},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64_decimal(c.text), c.u);
    EXPECT_EQ(parse_i64_decimal(c.text), c.s);
  }
}

}  // namespace
}  // namespace hl::server
