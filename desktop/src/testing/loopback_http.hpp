#pragma once

// A blocking one-shot HTTP exchange with a server on 127.0.0.1, for tests and
// benchmarks that drive the real LAN server through a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hl::test_support {

// Sends `request` (head and body, exactly as given) on a fresh connection to
// 127.0.0.1:`port` and reads until the server closes; none when the
// connection cannot be made.
std::optional<std::string> loopback_http(std::uint16_t port, std::string_view request);

// The status code on the reply's first line; -1 when the reply is too short
// to hold one or the code is not a number.
int http_status(std::string_view reply);

// What follows the blank line that ends the head; empty when there is none.
std::string http_body(std::string_view reply);

}  // namespace hl::test_support
