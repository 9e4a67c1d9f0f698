#pragma once

// One HTTP/1.1 connection of a listener, served request after request until
// it closes or is upgraded. The programs' HTTP doors (the LAN server, the
// page bridge) run this one loop; what differs between them is the door's
// own: its places, limits, deadlines, Host rule, refusals and handler, given
// by an `HttpConnectionRules` made for each connection. Beast stays inside
// the loop's .cpp; an upgrade is handed over in core/http_upgrade.hpp.
//
// For each request the loop
//   - reads the header within the door's limits and deadline,
//   - refuses one whose Host names another server, before its body is read,
//   - asks the door how to take the body (refuse it unread, read it through
//     the parser within a limit, or read it straight into its string as the
//     door's budget lets it grow),
//   - answers with what the door's handler gives, or hands the connection
//     over to an upgrade,
//   - and waits for the next request while both sides keep the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace hl {

// The most a body's read takes at once while it grows, and the room a body
// of known length starts from.
inline constexpr std::size_t kHttpBodyReadChunk = 64 * 1024;

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// A request's header as it was read.
struct HttpHead {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as received
  unsigned version = 11;
  HttpFields fields;  // names as received, in order
  bool keep_alive = false;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool websocket_upgrade = false;

  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> field(std::string_view name) const;
  // The target without its query.
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
  bool has_body() const { return content_length ? *content_length > 0 : chunked; }
};

struct HttpRequest {
  HttpHead head;
  std::string body;
};

// What becomes of the connection once an answer has gone.
enum class HttpAfter : std::uint8_t {
  next_request,  // the next request when the answer keeps the connection, else the send side shut down
  shut_down,     // both sides shut down
  close,         // closed as it stands
};

// An answer as it goes on the wire, in the request's HTTP version: its fields
// set in order (a later field of a name replaces an earlier one), then the
// body, the keep-alive choice and the payload's length.
struct HttpAnswer {
  int status = 200;
  HttpFields fields;
  std::string body;
  bool keep_alive = false;
  // Made for the request's keep-alive and then refused it: its
  // "Connection: close" follows the length.
  bool close_late = false;
  HttpAfter after = HttpAfter::next_request;
};

// How a request's body is taken, decided from its header.
struct HttpBodyPlan {
  enum class Read : std::uint8_t {
    none,    // not read (an answer that ends the connection follows, or there is none)
    parsed,  // through the parser, at most `limit` bytes
    sized,   // a body of known length straight into its string, its room held by `room` as it grows
  };
  // The stream's deadline from here on (for the refusal, the interim answer
  // and the body); none: the header's goes on.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // Answered at once, the body unread; the connection ends as it says.
  std::optional<HttpAnswer> refusal;
  // "100 Continue" before the body.
  bool send_continue = false;
  Read read = Read::none;
  std::uint64_t limit = 0;  // parsed
  // parsed: the read room made before the body (none at 0), so that a large
  // chunked body costs few reads.
  std::size_t read_room = 0;
  // sized: whether the body's buffer may grow to this many bytes; false
  // stops the read.
  std::function<bool(std::size_t)> room;
  // parsed: the answer when the body passes `limit`; none: closed unanswered.
  std::optional<HttpAnswer> over_limit;
  // sized: the answer when `room` refuses.
  std::optional<HttpAnswer> out_of_room;
};

// The handler's reply: an answer, or the connection handed to the upgrade.
struct HttpReply {
  HttpAnswer answer;
  bool upgrade = false;
};

struct HttpUpgrade;  // core/http_upgrade.hpp

// One door's rules for one connection, made when it is accepted and kept for
// as long as it is served. Its destructor may run after the door has gone
// (with the io_context that holds the session): it touches nothing but what
// it holds itself.
class HttpConnectionRules {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct HeaderRead {
    std::optional<std::uint32_t> header_limit;  // none: the parser's own (8 KiB)
    // Checked against Content-Length as the header is read (a header over it
    // ends the connection unanswered); none: not there.
    std::optional<std::uint64_t> body_limit;
    Duration deadline;
  };

  virtual ~HttpConnectionRules() = default;

  // A place among the door's connections; false when the connection is
  // refused (it is closed unanswered). `close` ends the connection from any
  // thread while the session lives, and does nothing after.
  virtual bool admit(std::function<void()> close) = 0;
  // Whether every connection of the door is served on the one thread its
  // admissions run on, so that `close` may act at once; else it is posted
  // to the connection's own executor.
  virtual bool closes_in_place() const { return false; }
  // Whether a request already waiting when the session starts proves its
  // header at once (`header_waiting`): sessions of a burst start one after
  // another, and a flood of silent connections must not push out one whose
  // request has arrived.
  virtual bool reads_waiting_request() const { return false; }
  virtual void header_waiting() {}

  // How the next header is read; `first`: no request yet on this connection.
  virtual HeaderRead header_read(bool first) = 0;
  // The answer to a header over its limit (HTTP/1.1); none: closed unanswered.
  virtual std::optional<HttpAnswer> header_too_large() { return std::nullopt; }
  // A header has come whole (before its Host is checked).
  virtual void header_arrived() {}
  // The names and port a request's Host may name.
  virtual std::span<const std::string> server_names() = 0;
  virtual std::uint16_t server_port() = 0;
  // The answer to a request whose Host names another server.
  virtual HttpAnswer misdirected(const HttpHead& head) = 0;
  // How the body is taken; `buffered`: the bytes read past the header
  // already (the body's first bytes, or a pipelined request).
  virtual HttpBodyPlan body_plan(const HttpHead& head, std::size_t buffered) = 0;
  // Before the handler runs, the stream's deadline is set aside: the handler
  // takes what it takes, the answer's write has its own.
  virtual boost::asio::awaitable<HttpReply> respond(HttpRequest& request) = 0;
  // The connection after a reply that upgrades it; it is the upgrade's now.
  virtual boost::asio::awaitable<void> upgrade(HttpUpgrade upgrade) = 0;
  virtual Duration write_deadline() = 0;
  // The answer has gone and the connection waits for its next request.
  virtual void waiting_next() {}
};

// Serves the connection by `rules` until it closes or is upgraded.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket, HttpConnectionRules& rules);

}  // namespace hl
