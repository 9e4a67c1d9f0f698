/*
 * Sends one request through the shared client to a local port where no server is expected, and
 * checks that the failure reaches the callback.
 */
#include "http/shared_client.hpp"

#include <gtest/gtest.h>

#include "lib/runtime.hpp"
#include "testing/latch.hpp"

namespace hl {
namespace {

using test_support::Latch;

TEST(Runtime, SharedHttpClientAnswersOnThePool) {
  start_runtime(1, 1);
  Latch latch(1);
  std::string error;
  // The callback writes to locals by reference, so wait() must return before they are read or
  // destroyed.
  SHARED_HTTP_CLIENT.send({.url = "http://127.0.0.1:1/", .timeout = std::chrono::milliseconds(2000)},
                          [&](auto result) {
                            if (!result) error = result.error();
                            latch.done();
                          });
  latch.wait();
  stop_runtime();
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace hl
