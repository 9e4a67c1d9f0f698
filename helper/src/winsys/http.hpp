#pragma once

// The helper's blocking HTTP client: one POST with a whole-request time-out
// (connection, TLS, sending and reading the reply) and a cap on the reply's size.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace hl::helper {

struct HttpReply {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, e.g. "OK"
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fails with the transport's error text (no response, time-out, a reply
// larger than `body_limit`).
std::expected<HttpReply, std::string> http_post(const std::string& url, const HttpHeaders& headers,
                                                const std::string& body, std::chrono::seconds timeout,
                                                std::size_t body_limit = 1 << 20);

}  // namespace hl::helper
