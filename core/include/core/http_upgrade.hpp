#pragma once

// The connection that an HTTP session hands to an upgrade (a WebSocket):
// the stream and the request as Beast has them. Only the .cpp files that
// serve an upgrade include this (they speak Beast's WebSocket anyway); the
// session loop itself is core/http_session.hpp.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace hl {

struct HttpUpgrade {
  boost::beast::tcp_stream stream;
  // The request whose reply upgraded the connection (its body already taken).
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace hl
