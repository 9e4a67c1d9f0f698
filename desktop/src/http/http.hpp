#pragma once

// A blocking HTTP client for outgoing requests (the backend, the release feed,
// the icon lookup). Every request has a time-out, so a peer that hangs never
// stalls its caller for longer than that. Run it on the blocking pool
// (lib/runtime.hpp spawn_blocking), never on the shared runtime's threads.
//
//   auto r = http::send({.method = "POST", .url = url, .headers = h, .body = json});
//   if (!r) ... r.error() is a whole sentence ...
//   else if (r->ok()) ... 2xx ...

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl::http {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
inline constexpr std::size_t kDefaultMaxBody = 64u * 1024u * 1024u;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout = kDefaultTimeout;  // whole request, connect included
  bool follow_redirects = false;                        // http and https targets only, at most 5
  std::size_t max_body = kDefaultMaxBody;               // a larger answer is an error
};

struct HttpResponse {
  int status = 0;
  std::string body;
  Headers headers;  // names in lower case, in arrival order

  bool ok() const { return status >= 200 && status < 300; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and waits for the whole answer. Any status is a response;
// only a transport failure (no connection, time-out, bad URL) is an error.
std::expected<HttpResponse, std::string> send(const HttpRequest& request);

// The code and its standard reason phrase ("401 Unauthorized", "429 Too Many
// Requests"); a code without one gives "<number> <unknown status code>".
std::string status_text(int status);

// Percent-encodes a query value or path segment: unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view value);

}  // namespace hl::http
