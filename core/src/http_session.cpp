#include "core/http_session.hpp"

#include <algorithm>
#include <expected>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/host_names.hpp"
#include "core/http_upgrade.hpp"

namespace hl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::string_body>;
using Message = bhttp::request<bhttp::string_body>;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

HttpFields fields_of(const Message& message) {
  HttpFields fields;
  for (const auto& field : message) fields.emplace_back(field.name_string(), field.value());
  return fields;
}

HttpHead head_of(const Parser& parser) {
  const auto& message = parser.get();
  HttpHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  head.version = message.version();
  head.fields = fields_of(message);
  head.keep_alive = message.keep_alive();
  if (const auto length = parser.content_length()) head.content_length = *length;
  head.chunked = parser.chunked();
  head.websocket_upgrade = beast::websocket::is_upgrade(message);
  return head;
}

bhttp::response<bhttp::string_body> to_response(HttpAnswer answer, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), version};
  for (auto& [name, value] : answer.fields) res.set(name, value);
  res.body() = std::move(answer.body);
  res.keep_alive(answer.keep_alive);
  res.prepare_payload();
  if (answer.close_late) res.keep_alive(false);
  return res;
}

// How a body's read ended when it did not come whole.
enum class BodyCut {
  lost,     // the connection failed or the deadline closed it
  refused,  // its buffer could not grow within the door's budget
};

// One accepted connection, by its door's rules.
class Session {
 public:
  Session(tcp::socket socket, HttpConnectionRules& rules) : stream_(std::move(socket)), rules_(rules) {}

  asio::awaitable<void> run() {
    if (!admit()) co_return;
    if (rules_.reads_waiting_request()) read_waiting();
    bool first = true;
    while (true) {
      Parser parser;
      if (!co_await read_header(parser, first)) co_return;
      HttpHead head = head_of(parser);
      if (!host_names_server(head.field("host"), rules_.server_names(), rules_.server_port())) {
        // A page that a DNS rebinding pointed here names its own site: it is
        // answered nothing of the door's, before its body is read.
        HttpAnswer misdirected = rules_.misdirected(head);
        co_await refuse(std::move(misdirected), head.version);
        co_return;
      }
      first = false;
      std::optional<HttpRequest> request = co_await read_request(parser, std::move(head));
      if (!request) co_return;
      auto message = parser.release();
      if (!co_await answer(*request, std::move(message))) co_return;
      rules_.waiting_next();
    }
  }

 private:
  // A place among the door's connections. Another connection's admission may
  // take it: the close finds the stream only while the session lives, and
  // is posted to this session's executor unless the door serves every
  // connection on one thread, where it runs at once.
  bool admit() {
    auto close = [weak = std::weak_ptr<char>(alive_), stream = &stream_] {
      if (weak.lock()) stream->close();
    };
    if (rules_.closes_in_place()) return rules_.admit(close);
    return rules_.admit([executor = stream_.get_executor(), close] { asio::post(executor, close); });
  }

  // What is already waiting is read before the first await (the reads below
  // see these bytes first); a whole header among it proves itself now.
  void read_waiting() {
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    const std::size_t room = rules_.header_read(true).header_limit.value_or(8 * 1024);
    const std::size_t n = ec ? 0 : stream_.socket().read_some(buffer_.prepare(room), ec);
    buffer_.commit(ec ? 0 : n);
    const std::string_view waiting(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (waiting.find("\r\n\r\n") != std::string_view::npos) rules_.header_waiting();
    stream_.socket().non_blocking(false, ec);  // what comes after reads as any session does
  }

  // The next request's header within the door's limits and deadline; false
  // when the connection ends here.
  asio::awaitable<bool> read_header(Parser& parser, bool first) {
    const auto how = rules_.header_read(first);
    if (how.header_limit) parser.header_limit(*how.header_limit);
    if (how.body_limit)
      parser.body_limit(*how.body_limit);
    else
      parser.body_limit(boost::none);
    stream_.expires_after(how.deadline);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kAwait);
    (void)n;
    if (ec == bhttp::error::header_limit) {
      if (auto too_large = rules_.header_too_large()) co_await refuse(std::move(*too_large), 11);
      co_return false;
    }
    if (ec) co_return false;
    rules_.header_arrived();
    co_return true;
  }

  // The body as the door's plan for it says; none when the connection ends
  // here (refused, over its limit, lost).
  asio::awaitable<std::optional<HttpRequest>> read_request(Parser& parser, HttpHead head) {
    HttpBodyPlan plan = rules_.body_plan(head, buffer_.size());
    if (plan.deadline) stream_.expires_after(*plan.deadline);
    if (plan.refusal) {
      co_await refuse(std::move(*plan.refusal), head.version);
      co_return std::nullopt;
    }
    if (plan.send_continue) {
      // A client that waits for permission to send its body gets it now.
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version};
      auto [ec, n] = co_await bhttp::async_write(stream_, go_on, kAwait);
      (void)n;
      if (ec) co_return std::nullopt;
    }
    std::string body;
    if (plan.read == HttpBodyPlan::Read::sized) {
      // A body of known length is read straight into its string, as much as
      // the socket holds at a time, under one deadline for the whole body:
      // read through the parser, Beast reads 64 KiB at most and arms and
      // cancels the stream's timer for each read.
      if (!plan.deadline || !head.content_length) co_return std::nullopt;
      auto read = co_await read_sized_body(static_cast<std::size_t>(*head.content_length), plan.room, *plan.deadline);
      if (!read) {
        if (read.error() == BodyCut::refused && plan.out_of_room) co_await refuse(std::move(*plan.out_of_room), head.version);
        co_return std::nullopt;
      }
      body = std::move(*read);
    } else if (plan.read == HttpBodyPlan::Read::parsed) {
      parser.body_limit(plan.limit);
      // Beast reads as much as the buffer has room for, at least 512 bytes;
      // the buffer is drained as the body is parsed, so without room made
      // here a chunked body of megabytes costs thousands of reads.
      if (plan.read_room > 0) buffer_.reserve(plan.read_room);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kAwait);
      (void)n;
      buffer_.shrink_to_fit();  // an idle connection keeps no read room
      if (ec == bhttp::error::body_limit) {
        if (plan.over_limit) co_await refuse(std::move(*plan.over_limit), head.version);
        co_return std::nullopt;
      }
      if (ec) co_return std::nullopt;
      body = std::move(parser.get().body());
    }
    // A chunked body's trailer may add fields: the request carries them all.
    head.fields = fields_of(parser.get());
    head.keep_alive = parser.get().keep_alive();
    co_return HttpRequest{std::move(head), std::move(body)};
  }

  // Reads a body of `length` bytes: what the header's read already took from
  // the socket first, the rest straight into the string. Bytes past the body
  // (a pipelined request) stay in the buffer. The string grows with the
  // bytes that arrive, each growth allowed by `room` first.
  asio::awaitable<std::expected<std::string, BodyCut>> read_sized_body(
      std::size_t length, const std::function<bool(std::size_t)>& room, HttpConnectionRules::Duration within) {
    const std::size_t buffered = std::min(length, buffer_.size());
    std::string body;
    if (!room || !room(buffered)) co_return std::unexpected(BodyCut::refused);
    grow_body(body, 0, buffered);
    std::copy_n(static_cast<const char*>(buffer_.data().data()), buffered, body.data());
    buffer_.consume(buffered);
    if (buffered == length) co_return body;
    // The stream's own expiry is set aside for the read and the connection
    // is closed if the body has not come whole by the deadline.
    stream_.expires_never();
    asio::steady_timer deadline(stream_.get_executor(), within);
    deadline.async_wait([weak = std::weak_ptr<char>(alive_), socket = &stream_.socket()](beast::error_code ec) {
      beast::error_code ignored;
      if (!ec && weak.lock()) socket->close(ignored);
    });
    // The string grows with the bytes that arrive, doubling, and not at once
    // to the length the header announced: a peer that announces 64 MiB and
    // sends a byte costs a read's room, not 64 MiB. Once an eighth of the
    // body has come, the peer has shown it sends, and the string takes the
    // whole length in one step rather than being copied at each doubling
    // still to come; the room held stays within eight times what has come.
    // Each read takes all the socket holds, up to that room.
    std::size_t have = buffered;
    bool refused = false;
    while (have < length) {
      if (have == body.size()) {
        const std::size_t next = have >= length / kSizedBodyWholeAfter
                                     ? length
                                     : std::min(length, std::max(2 * have, kHttpBodyReadChunk));
        if (!room || !room(next)) {
          refused = true;
          break;
        }
        grow_body(body, have, next);
      }
      auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                                               kAwait);
      if (ec) break;
      have += n;
    }
    deadline.cancel();
    if (refused) co_return std::unexpected(BodyCut::refused);
    if (have != length) co_return std::unexpected(BodyCut::lost);
    co_return body;
  }

  // The part of a sized body that has come before the string takes the
  // announced length whole.
  static constexpr std::size_t kSizedBodyWholeAfter = 8;

  // `body` made `size` bytes long, its first `have` kept: in a new string of
  // exactly that size (growing the old one in place may take twice its
  // capacity, more than `room` allowed), the rest not zeroed first, since
  // the socket's reads write it before anything reads it.
  static void grow_body(std::string& body, std::size_t have, std::size_t size) {
    std::string grown;
    grown.resize_and_overwrite(size, [&](char* p, std::size_t) {
      std::copy_n(body.data(), have, p);
      return size;  // GCC 12 may hand over its grown capacity: `size` is what is ours
    });
    body.swap(grown);
  }

  // The handler's reply, written or handed to the upgrade; false when the
  // connection ends with it.
  asio::awaitable<bool> answer(HttpRequest& request, Message message) {
    const unsigned version = request.head.version;
    stream_.expires_never();
    HttpReply reply = co_await rules_.respond(request);
    if (reply.upgrade) {
      // Named here: GCC 12 mishandles temporaries in a co_await's arguments.
      HttpUpgrade handed{std::move(stream_), std::move(message)};
      co_await rules_.upgrade(std::move(handed));
      co_return false;
    }
    const HttpAfter after = reply.answer.after;
    auto res = to_response(std::move(reply.answer), version);
    stream_.expires_after(rules_.write_deadline());
    auto [ec, n] = co_await bhttp::async_write(stream_, res, kAwait);
    (void)n;
    if (ec || !res.keep_alive() || after != HttpAfter::next_request) {
      end(after);
      co_return false;
    }
    co_return true;
  }

  // An answer that ends the connection.
  asio::awaitable<void> refuse(HttpAnswer refusal, unsigned version) {
    const HttpAfter after = refusal.after;
    auto res = to_response(std::move(refusal), version);
    co_await bhttp::async_write(stream_, res, kAwait);
    end(after);
  }

  // next_request here: the answer did not keep the connection, or its write
  // failed.
  void end(HttpAfter after) {
    beast::error_code ignored;
    if (after == HttpAfter::next_request) stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (after == HttpAfter::shut_down) stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  beast::tcp_stream stream_;
  HttpConnectionRules& rules_;
  beast::flat_buffer buffer_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // gone with the session
};

}  // namespace

std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (ascii_iequals(key, name)) return value;
  return std::nullopt;
}

asio::awaitable<void> serve_http_connection(tcp::socket socket, HttpConnectionRules& rules) {
  Session session(std::move(socket), rules);
  co_await session.run();
}

}  // namespace hl
