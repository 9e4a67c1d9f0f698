#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "core/http_session.hpp"
#include "core/http_upgrade.hpp"
#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "mdns/mdns.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_server_detail.hpp"

namespace hl::server::detail {
namespace {

// A reply of the route table as it goes on the wire.
HttpAnswer to_answer(LanReply reply, bool keep_alive, HttpAfter after = HttpAfter::next_request) {
  HttpAnswer answer{.status = reply.status, .body = std::move(reply.body), .keep_alive = keep_alive, .after = after};
  answer.fields.emplace_back("Server", "Harborlume");
  if (!reply.content_type.empty()) answer.fields.emplace_back("Content-Type", std::move(reply.content_type));
  for (auto& field : reply.headers) answer.fields.push_back(std::move(field));
  return answer;
}

// A refusal, the connection closed after it.
HttpAnswer refusal(int status, std::string text, HttpAfter after = HttpAfter::shut_down) {
  return to_answer(LanReply::text(status, std::move(text)), false, after);
}

// A copy of a connection's descriptor, held while its request's handler runs:
// asked whether the peer still waits, it answers for this connection even if
// the connection is closed meanwhile (another connection's admission took its
// place) and its number given to another.
class PeerWatch {
 public:
  explicit PeerWatch(int fd) : fd_(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1) {}
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Unset when no copy could be made: the peer then counts as waiting.
  std::function<bool()> probe() const {
    if (fd_ < 0) return {};
    return [fd = fd_] { return !peer_has_closed(fd); };
  }

 private:
  int fd_;
};

// The route table's answer; a handler that throws answers 500 instead of
// dropping the connection.
LanReply answer(const RouteContext& context, const LanRequest& request) {
  try {
    return handle_lan_request(request, [&](const RoutedRequest& routed) { return run_route(context, routed); });
  } catch (const std::exception& e) {
    err_line("❌ LAN request failed: " + request.method + " " + printable(std::string(request.path())) + " - " +
             e.what());
    return LanReply::json(500, R"({"error":"internal error","success":false})");
  }
}

// The LAN server's rules for one of its connections: its place among the
// server's connections (ranked by what the connection proved), the body
// budget its requests hold from, the route table that answers them and the
// viewer upgrade.
class LanConnection final : public HttpConnectionRules {
 public:
  LanConnection(HttpSessions& sessions, std::optional<tcp::endpoint> peer, int fd)
      : fd_(fd), sessions_(sessions), connections_(sessions.connections), bodies_(sessions.bodies), peer_(peer),
        who_(peer ? endpoint_text(*peer) : std::string("an unknown peer")),
        address_(peer ? address_text(*peer) : std::string()) {}
  ~LanConnection() override {
    if (place_) connections_->release(*place_);
  }

  bool admit(std::function<void()> close) override {
    // Another connection's admission may drop this one unless it has
    // carried an authenticated request.
    place_ = connections_->admit(address_, [close = std::move(close), who = who_, lines = sessions_.lines] {
      lines->note("LAN dropped", "⚠️ LAN connection from " + who +
                                     " dropped: it had carried no authenticated request and its place was needed");
      close();
    });
    if (!place_) sessions_.lines->note("LAN refused", "⚠️ LAN connection from " + who_ + " refused: every place is held");
    return place_.has_value();
  }

  // A burst of connections is accepted at once and their sessions start one
  // after another, each admission taking the place of an older connection
  // that has proven nothing: a request already waiting proves its header
  // before the sessions queued behind it run.
  bool reads_waiting_request() const override { return true; }
  void header_waiting() override { connections_->prove(*place_, Proof::header); }

  HeaderRead header_read(bool first) override {
    // A connection that has not yet sent a whole request header gets
    // seconds, not a minute: holding places without a request costs an
    // attacker nothing. A kept-alive one waits a short while for its next
    // request. The parser would check Content-Length against its own
    // default limit (1 MiB) while it reads the header; the route's limit is
    // applied to the body instead.
    return {.header_limit = kHeaderLimit,
            .body_limit = std::nullopt,
            .deadline = first ? sessions_.limits.header_deadline : sessions_.limits.keep_alive_idle};
  }
  std::optional<HttpAnswer> header_too_large() override {
    return refusal(431, "Request Header Fields Too Large", HttpAfter::close);
  }

  std::span<const std::string> server_names() override {
    names_ = lan_server_names();
    return names_;
  }
  std::uint16_t server_port() override { return sessions_.port.load(); }
  HttpAnswer misdirected(const HttpHead&) override {
    sessions_.lines->note("LAN wrong host", "⚠️ LAN request from " + who_ + " refused: its Host header names another server");
    return refusal(421, "Misdirected Request");
  }

  HttpBodyPlan body_plan(const HttpHead& head, std::size_t buffered) override {
    if (!header_proven_) connections_->prove(*place_, Proof::header);
    header_proven_ = true;
    // The body gets the usual time, whatever the header took.
    HttpBodyPlan plan{.deadline = kIdleTimeout};
    const std::size_t limit = body_limit_for(head.method, head.target);
    if (head.content_length && *head.content_length > limit) {
      // The body is not read: answer and close the connection.
      plan.refusal = refusal(413, "Payload Too Large");
      return plan;
    }
    const bool has_body = head.has_body();
    if (has_body) {
      // Too many bodies held at once: refused unread (or unread past what
      // came), like one over its limit, and the connection closed.
      held_ = hold_body(head, limit, buffered);
      if (!held_) {
        plan.refusal = refusal(503, "Service Unavailable");
        return plan;
      }
    }
    plan.send_continue = iequals(head.field("expect").value_or(""), "100-continue");
    if (head.content_length && has_body) {
      plan.read = HttpBodyPlan::Read::sized;
      plan.room = [this](std::size_t size) { return size <= held_->bytes() || held_->grow(size - held_->bytes()); };
      plan.out_of_room = refusal(503, "Service Unavailable");
    } else {
      plan.read = HttpBodyPlan::Read::parsed;
      plan.limit = limit;
      plan.read_room = has_body ? std::min(limit, kBodyReadChunk) : 0;
      plan.over_limit = refusal(413, "Payload Too Large");
    }
    return plan;
  }

  asio::awaitable<HttpReply> respond(HttpRequest& http) override {
    LanRequest request;
    request.method = http.head.method;
    request.target = http.head.target;
    request.headers = std::move(http.head.fields);
    request.body = std::move(http.body);
    if (peer_) {
      request.peer = endpoint_text(*peer_);
      request.peer_is_loopback = is_loopback(*peer_);
    }
    shown_peer_ = request.peer.value_or("None");
    // Made here, on the connection's strand, where the connection cannot be
    // closed under it.
    const PeerWatch watch(fd_);
    request.peer_waiting = watch.probe();
    LanReply reply = co_await asio::co_spawn(
        sessions_.pool,
        [this, &request]() -> asio::awaitable<LanReply> { co_return answer(sessions_.context, request); },
        asio::use_awaitable);
    if (reply.authenticated) connections_->prove(*place_, Proof::authenticated);
    if (reply.status == 101) co_return HttpReply{.upgrade = true};
    if (reply.close_after) co_return HttpReply{.answer = to_answer(std::move(reply), false, HttpAfter::close)};
    co_return HttpReply{.answer = to_answer(std::move(reply), http.head.keep_alive)};
  }

  asio::awaitable<void> upgrade(HttpUpgrade upgrade) override {
    co_await upgrade_viewer(std::move(upgrade), sessions_, address_, shown_peer_);
  }

  Duration write_deadline() override { return kIdleTimeout; }
  void waiting_next() override { held_.reset(); }  // the reply has gone

 private:
  // The body is held until the reply has gone, from the share its proof
  // allows: the phone's share for a request whose header's token passes (or
  // whose connection authenticated already), the rest else. A body of known
  // length holds its buffer as it grows; a chunked one the route's limit
  // from the start.
  std::optional<BodyBudget::Hold> hold_body(const HttpHead& head, std::size_t limit, std::size_t buffered) {
    const auto token = head.field("x-hl-auth");
    const auto device = head.field("x-device-uuid");
    const bool proven = connections_->proof_of(*place_) == Proof::authenticated ||
                        (token && device &&
                         lan_token_opens(std::string(*token), std::string(*device), head.method, head.path()));
    const auto share = proven ? BodyBudget::Share::phone : BodyBudget::Share::unproven;
    std::size_t initial = limit;
    if (head.content_length) {
      const auto length = static_cast<std::size_t>(*head.content_length);
      // The phone's proven request holds its whole body at once; one that
      // proved nothing holds what has come and a read's room.
      initial = proven ? length : std::min(length, std::max(buffered, kBodyReadChunk));
    }
    return bodies_->reserve(address_, initial, share);
  }

  const int fd_;  // the connection's descriptor, for PeerWatch
  HttpSessions& sessions_;
  // Shared with the sessions: a session's frame may be destroyed with the
  // io_context, after the server's other members.
  const std::shared_ptr<AdmissionTable> connections_;
  const std::shared_ptr<BodyBudget> bodies_;  // outlives every hold below
  const std::optional<tcp::endpoint> peer_;
  const std::string who_;
  const std::string address_;
  std::optional<AdmissionTable::Id> place_;
  bool header_proven_ = false;
  std::vector<std::string> names_;
  std::optional<BodyBudget::Hold> held_;
  std::string shown_peer_;
};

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

bool peer_has_closed(int fd) {
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // Bytes waiting (POLLIN alone) are the next request of a kept-alive or
  // pipelining peer, which still reads its answers.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::awaitable<void> serve_http_session(tcp::socket socket, HttpSessions& sessions) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const int fd = socket.is_open() ? socket.native_handle() : -1;
  LanConnection connection(sessions, ec ? std::nullopt : std::optional<tcp::endpoint>(peer), fd);
  co_await serve_http_connection(std::move(socket), connection);
}

}  // namespace hl::server::detail
