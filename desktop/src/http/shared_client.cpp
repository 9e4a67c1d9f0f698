/*
 * Moves a request and its callback onto the blocking pool; an empty callback discards the answer.
 */
#include "http/shared_client.hpp"

#include "lib/runtime.hpp"

namespace hl {

void SharedHttpClient::send(http::HttpRequest request, Done done) const {
  spawn_blocking([request = std::move(request), done = std::move(done)] {
    auto result = http::send(request);
    if (done) done(std::move(result));
  });
}

}  // namespace hl
