#pragma once

// SHARED_HTTP_CLIENT: the process's asynchronous HTTP client. A request runs
// on the blocking pool of the shared runtime (lib/runtime.hpp) and its answer
// is handed to `done` there; the caller never blocks.
//
//   SHARED_HTTP_CLIENT.send(std::move(req), [](auto result) { ... });

#include <expected>
#include <functional>
#include <string>

#include "http/http.hpp"

namespace hl {

class SharedHttpClient {
 public:
  using Done = std::function<void(std::expected<http::HttpResponse, std::string>)>;
  void send(http::HttpRequest request, Done done) const;
};

inline const SharedHttpClient SHARED_HTTP_CLIENT;

}  // namespace hl
