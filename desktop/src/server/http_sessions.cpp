#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "core/host_names.hpp"
#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "mdns/mdns.hpp"
#include "server/lan_auth.hpp"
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

// Too many bodies held at once: refused unread (or unread past what came),
// like one over its limit, and the connection closed.
asio::awaitable<void> refuse_unread(beast::tcp_stream& stream, unsigned version) {
  auto res = to_response(LanReply::text(503, "Service Unavailable"), version, false);
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// How a body's read ended when it did not come whole.
enum class BodyCut {
  lost,     // the connection failed or the deadline closed it
  refused,  // its buffer could not grow within the body budget
};

// Reads a body of `length` bytes: what the header's read already took from
// the socket first, the rest straight into the string. Bytes past the body (a
// pipelined request) stay in the buffer. The string grows with the bytes
// that arrive, each growth held in the body budget first (`hold`).
asio::awaitable<std::expected<std::string, BodyCut>> read_sized_body(beast::tcp_stream& stream,
                                                                     beast::flat_buffer& buffer, std::size_t length,
                                                                     BodyBudget::Hold& hold,
                                                                     const std::shared_ptr<char>& alive) {
  const std::size_t buffered = std::min(length, buffer.size());
  // Room as it grows: what the hold covers already is free to use.
  const auto room_for = [&](std::string& body, std::size_t size) {
    if (size > hold.bytes() && !hold.grow(size - hold.bytes())) return false;
    body.resize(size);
    return true;
  };
  std::string body;
  if (!room_for(body, buffered)) co_return std::unexpected(BodyCut::refused);
  std::copy_n(static_cast<const char*>(buffer.data().data()), buffered, body.data());
  buffer.consume(buffered);
  if (buffered == length) co_return body;
  // The stream's own expiry is set aside for the read and the connection is
  // closed if the body has not come whole by the deadline.
  stream.expires_never();
  asio::steady_timer deadline(stream.get_executor(), kIdleTimeout);
  deadline.async_wait([weak = std::weak_ptr<char>(alive), socket = &stream.socket()](beast::error_code ec) {
    beast::error_code ignored;
    if (!ec && weak.lock()) socket->close(ignored);
  });
  // The string grows with the bytes that arrive, doubling, never at once to
  // the length the header announced: a peer that announces 64 MiB and sends a
  // byte costs a read's room, not 64 MiB. Each read takes all the socket
  // holds, up to that room.
  std::size_t have = buffered;
  bool refused = false;
  while (have < length) {
    if (have == body.size() && !room_for(body, std::min(length, std::max(2 * have, kBodyReadChunk)))) {
      refused = true;
      break;
    }
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    have += n;
  }
  deadline.cancel();
  if (refused) co_return std::unexpected(BodyCut::refused);
  if (have != length) co_return std::unexpected(BodyCut::lost);
  co_return body;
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

std::string address_text(const tcp::endpoint& ep) { return std::string(peer_address(endpoint_text(ep))); }

std::vector<std::string> lan_server_names() {
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  if (auto lan_ip = LAN_IP.get(); !lan_ip.empty()) names.push_back(std::move(lan_ip));
  if (const auto advert = MDNS_ADVERT.get()) names.push_back(mdns::mdns_host_name(advert->device_name));
  return names;
}

asio::awaitable<void> serve_http_session(tcp::socket socket, HttpSessions& sessions) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const bool peer_known = !ec;
  beast::tcp_stream stream(std::move(socket));

  // A place among the server's connections. Another connection's admission
  // may drop this one unless it has carried an authenticated request: the
  // close is posted to this session's strand and finds the stream only while
  // the session lives.
  const std::shared_ptr<AdmissionTable> connections = sessions.connections;
  const std::shared_ptr<BodyBudget> bodies = sessions.bodies;  // outlives every hold below
  auto alive = std::make_shared<char>();
  const std::string who = peer_known ? endpoint_text(peer) : std::string("an unknown peer");
  const std::string address = peer_known ? address_text(peer) : std::string();
  const auto place = connections->admit(
      address,
      [executor = stream.get_executor(), weak = std::weak_ptr<char>(alive), stream_ptr = &stream, who,
       lines = sessions.lines] {
        lines->note("LAN dropped", "⚠️ LAN connection from " + who +
                                       " dropped: it had carried no authenticated request and its place was needed");
        asio::post(executor, [weak, stream_ptr] {
          if (weak.lock()) stream_ptr->close();
        });
      });
  if (!place) {
    sessions.lines->note("LAN refused", "⚠️ LAN connection from " + who + " refused: every place is held");
    co_return;
  }
  struct Release {
    const std::shared_ptr<AdmissionTable>& table;
    AdmissionTable::Id id;
    ~Release() { table->release(id); }
  } release{connections, *place};

  beast::flat_buffer buffer;
  // A burst of connections is accepted at once and their sessions start one
  // after another, each admission taking the place of an older connection
  // that has proven nothing. A request already waiting when this session
  // starts proves its header now, before the sessions queued behind it run,
  // so that a flood of silent connections from the same address can't push
  // out one whose request has arrived (the reads below see these bytes
  // first).
  {
    beast::error_code read_ec;
    stream.socket().non_blocking(true, read_ec);
    const std::size_t n = read_ec ? 0 : stream.socket().read_some(buffer.prepare(kHeaderLimit), read_ec);
    buffer.commit(read_ec ? 0 : n);
    const std::string_view waiting(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (waiting.find("\r\n\r\n") != std::string_view::npos) connections->prove(*place, Proof::header);
    stream.socket().non_blocking(false, read_ec);  // what comes after reads as any session does
  }
  bool first = true;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The parser checks Content-Length against its own default limit (1 MiB)
    // while it reads the header; the route's limit is applied below instead.
    parser.body_limit(boost::none);
    // A connection that has not yet sent a whole request header gets seconds,
    // not a minute: holding places without a request costs an attacker
    // nothing. A kept-alive one waits a short while for its next request.
    if (first)
      stream.expires_after(sessions.limits.header_deadline);
    else
      stream.expires_after(sessions.limits.keep_alive_idle);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (hec == bhttp::error::header_limit) {
      auto res = to_response(LanReply::text(431, "Request Header Fields Too Large"), 11, false);
      co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (hec) co_return;
    if (const auto host = parser.get().find(bhttp::field::host);
        !host_names_server(host == parser.get().end() ? std::nullopt : std::optional<std::string_view>(host->value()),
                           lan_server_names(), sessions.port.load())) {
      // A page that a DNS rebinding pointed here names its own site: it is
      // answered nothing of ours, before its body is read.
      sessions.lines->note("LAN wrong host",
                           "⚠️ LAN request from " + who + " refused: its Host header names another server");
      auto res = to_response(LanReply::text(421, "Misdirected Request"), parser.get().version(), false);
      co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    if (first) connections->prove(*place, Proof::header);
    first = false;
    stream.expires_after(kIdleTimeout);  // the body gets the usual time, whatever the header took

    const auto& head = parser.get();
    const std::string target(head.target());
    const std::size_t limit = body_limit_for(std::string(head.method_string()), target);
    bool over = parser.content_length() && *parser.content_length() > limit;
    // The body is held until the reply has gone, from the share its proof
    // allows: the phone's share for a request whose header's token passes
    // (or whose connection authenticated already), the rest else. A body of
    // known length holds its buffer as it grows; a chunked one the route's
    // limit from the start.
    std::optional<BodyBudget::Hold> held;
    std::optional<std::string> body;  // a body of known length, read past the parser
    const bool has_body = parser.content_length() ? *parser.content_length() > 0 : parser.chunked();
    if (!over && has_body) {
      const auto token = head.find("x-hl-auth");
      const auto device = head.find("x-device-uuid");
      const bool proven =
          connections->proof_of(*place) == Proof::authenticated ||
          (token != head.end() && device != head.end() &&
           lan_token_opens(std::string(token->value()), std::string(device->value()), head.method_string(),
                           std::string_view(target).substr(0, target.find('?'))));
      const auto share = proven ? BodyBudget::Share::phone : BodyBudget::Share::unproven;
      std::size_t initial = limit;
      if (parser.content_length()) {
        const auto length = static_cast<std::size_t>(*parser.content_length());
        // The phone's proven request holds its whole body at once; one that
        // proved nothing holds what has come and a read's room.
        initial = proven ? length : std::min(length, std::max(buffer.size(), kBodyReadChunk));
      }
      held = bodies->reserve(address, initial, share);
      if (!held) {
        co_await refuse_unread(stream, head.version());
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
      if (parser.content_length() && has_body) {
        // A body of known length is read straight into its string, as much
        // as the socket holds at a time, under one deadline for the whole
        // body: read through the parser, Beast reads 64 KiB at most and arms
        // and cancels the stream's timer for each read.
        auto read = co_await read_sized_body(stream, buffer, static_cast<std::size_t>(*parser.content_length()), *held,
                                             alive);
        if (!read && read.error() == BodyCut::refused) {
          co_await refuse_unread(stream, head.version());
          co_return;
        }
        if (!read) co_return;
        body = std::move(*read);
      } else {
        // Beast reads as much as the buffer has room for, at least 512
        // bytes; the buffer is drained as the body is parsed, so without
        // room made here a chunked body of megabytes costs thousands of reads.
        if (has_body) buffer.reserve(std::min(limit, kBodyReadChunk));
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        buffer.shrink_to_fit();  // an idle connection keeps no read room
        if (bec == bhttp::error::body_limit) {
          over = true;
        } else if (bec) {
          co_return;
        }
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
    if (body) message.body() = std::move(*body);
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
    if (reply.authenticated) connections->prove(*place, Proof::authenticated);
    if (reply.status == 101) {
      // Named here: GCC 12 mishandles temporaries in a co_await's arguments.
      std::string viewer_address = address;
      std::string shown = request.peer.value_or("None");
      co_await upgrade_viewer(std::move(stream), std::move(message), sessions, std::move(viewer_address),
                              std::move(shown));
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
