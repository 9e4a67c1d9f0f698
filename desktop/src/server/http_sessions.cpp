#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "lib/text.hpp"
#include "logging/console.hpp"
#include "server/lan_server_detail.hpp"

namespace hl::server::detail {
namespace {

bhttp::response<bhttp::string_body> to_response(LanReply reply, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
  res.set(bhttp::field::server, "Harborlume");
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

LanReply too_large() { return LanReply::text(413, "Payload Too Large"); }

// The route table's answer; a handler that throws answers 500 instead of
// dropping the connection.
LanReply answer(const RouteRunner& runner, const LanRequest& request) {
  try {
    return handle_lan_request(request, runner);
  } catch (const std::exception& e) {
    err_line("❌ LAN request failed: " + request.method + " " + printable(std::string(request.path())) + " - " +
             e.what());
    return LanReply::json(500, R"({"error":"internal error","success":false})");
  }
}

}  // namespace

bool is_loopback(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  if (a.is_v6()) return a.to_v6().is_loopback() || (a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127);
  return false;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<void> serve_http_session(tcp::socket socket, HttpSessions& sessions) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const bool peer_known = !ec;
  beast::tcp_stream stream(std::move(socket));

  // A place among the server's connections. Another connection's admission
  // may drop this one while it has not sent a header: the close is posted to
  // this session's strand and finds the stream only while the session lives.
  const std::shared_ptr<ConnectionTable> connections = sessions.connections;
  const std::shared_ptr<BodyBudget> bodies = sessions.bodies;  // outlives every hold below
  auto alive = std::make_shared<char>();
  const auto place = connections->admit(
      peer_known ? peer.address().to_string() : std::string(),
      [executor = stream.get_executor(), weak = std::weak_ptr<char>(alive), stream_ptr = &stream] {
        asio::post(executor, [weak, stream_ptr] {
          if (weak.lock()) stream_ptr->close();
        });
      });
  if (!place) co_return;  // every place is held by a connection that has sent a request
  struct Release {
    const std::shared_ptr<ConnectionTable>& table;
    ConnectionTable::Id id;
    ~Release() { table->release(id); }
  } release{connections, *place};

  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The parser checks Content-Length against its own default limit (1 MiB)
    // while it reads the header; the route's limit is applied below instead.
    parser.body_limit(boost::none);
    // A connection that has not yet sent a whole request header gets seconds,
    // not a minute: holding places without a request costs an attacker nothing.
    if (first)
      stream.expires_after(sessions.limits.header_deadline);
    else
      stream.expires_after(kIdleTimeout);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (hec == bhttp::error::header_limit) {
      auto res = to_response(LanReply::text(431, "Request Header Fields Too Large"), 11, false);
      co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (hec) co_return;
    if (first) connections->header_received(*place);
    first = false;
    stream.expires_after(kIdleTimeout);  // the body gets the usual time, whatever the header took

    const auto& head = parser.get();
    const std::string target(head.target());
    const std::size_t limit = body_limit_for(std::string(head.method_string()), target);
    bool over = parser.content_length() && *parser.content_length() > limit;
    // The body is held until the reply has gone: its bytes are reserved
    // first, the whole announced length (or the route's limit when chunked).
    std::optional<BodyBudget::Hold> held;
    const bool has_body = parser.content_length() ? *parser.content_length() > 0 : parser.chunked();
    if (!over && has_body) {
      held = bodies->reserve(parser.content_length() ? static_cast<std::size_t>(*parser.content_length())
                                                              : limit);
      if (!held) {
        // Too many bodies held at once: refused unread, like one over its limit.
        auto res = to_response(LanReply::text(503, "Service Unavailable"), head.version(), false);
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
    if (!over) {
      // A client that waits for permission to send its body gets it now.
      if (iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version()};
        auto [cec, cn] = co_await bhttp::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        (void)cn;
        if (cec) co_return;
      }
      parser.body_limit(limit);
      // Beast reads as much as the buffer has room for, at least 512 bytes;
      // the buffer is drained as the body is parsed, so without room made
      // here a 4 MiB push costs some ten thousand reads.
      if (has_body)
        buffer.reserve(std::min<std::size_t>(
            parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : limit, kBodyReadChunk));
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)bn;
      buffer.shrink_to_fit();  // an idle connection keeps no read room
      if (bec == bhttp::error::body_limit) {
        over = true;
      } else if (bec) {
        co_return;
      }
    }
    const unsigned version = head.version();
    if (over) {
      // The body is not read: answer and close the connection.
      auto res = to_response(too_large(), version, false);
      co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }

    auto message = parser.release();
    LanRequest request;
    request.method = std::string(message.method_string());
    request.target = target;
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    if (peer_known) {
      request.peer = endpoint_text(peer);
      request.peer_is_loopback = is_loopback(peer);
    }
    const bool keep_alive = message.keep_alive();

    LanReply reply = co_await asio::co_spawn(
        sessions.pool,
        [&sessions, &request]() -> asio::awaitable<LanReply> { co_return answer(sessions.runner, request); },
        asio::use_awaitable);
    if (reply.status == 101) {
      co_await upgrade_viewer(std::move(stream), std::move(message), sessions.threads);
      co_return;
    }
    auto res = to_response(std::move(reply), version, keep_alive);
    stream.expires_after(kIdleTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace hl::server::detail
